// SPDX-License-Identifier: MIT
// fwstamp IMAGE
// fwstamp --help | --version
//
// Appends the 20-byte image header (image number, checksum, board identifier,
// image type) to the end of a firmware image in place.
// Exit status: 0 after stamping, 1 when anything fails (the image is then left
// as it was), 2 for a wrong command line.

#include "image_header.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique.h"
#include "version.h"

namespace {

// Every count is a signed 32-bit integer, the stamped length included.
constexpr int64_t kMaxImageSize = INT32_MAX - int64_t(kHeaderSize);

enum ExitStatus { kSuccess = 0, kFailure = 1, kUsage = 2 };

// What a step that failed gives back. It has printed its message, and main
// ends the program once the step's files are closed.
constexpr int32_t kFailed = -1;

const char kChanged[] = "Input file changed size while reading";
const char kRewritten[] = "Input file changed while reading";
const char kGone[] = "Input file was removed or replaced before the header was written";
const char kChangedWhileWriting[] = "Input file changed while the header was written";
const char kNotRegular[] = "Input file is not a regular file";

__attribute__((format(printf, 1, 2))) int32_t fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    return kFailed;
}

// The image as it was read: which file, how long, and its checksum.
struct Image {
    struct stat file;
    int32_t length;
    uint32_t checksum;
};

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `now` is still the file that was read, unchanged: the same file,
// of the same size, with the same modification and change times. A write
// moves both times, but only in the kernel's clock ticks: one in the same
// tick as the change before it leaves them as they were.
bool unchanged(const struct stat &now, const Image &image) {
    return S_ISREG(now.st_mode) && now.st_dev == image.file.st_dev &&
           now.st_ino == image.file.st_ino && now.st_size == image.file.st_size &&
           same_time(now.st_mtim, image.file.st_mtim) && same_time(now.st_ctim, image.file.st_ctim);
}

// What a file that is no longer the image as it was read has become: gone
// from the path, or replaced by another file (the image is no longer in
// memory to be written back), or the same file, of another size or
// rewritten.
const char *changedSince(bool found, const struct stat &now, const Image &image) {
    bool same = found && now.st_dev == image.file.st_dev && now.st_ino == image.file.st_ino;
    if (!same)
        return kGone;
    return now.st_size != image.file.st_size ? kChanged : kRewritten;
}

// Reads the image through to its end and takes its checksum, never holding
// more than a chunk of it.
int32_t openFileFunc(const char *path, Image *image) {
    // The type is known before anything is opened: opening a device can have
    // side effects (a watchdog starts counting), and a FIFO would wait for a
    // writer.
    struct stat st;
    bool known = stat(path, &st) == 0;
    printf("file size = %lld\n", known ? static_cast<long long>(st.st_size) : -1LL);
    if (!known)
        return fail("Cannot open input file");
    if (!S_ISREG(st.st_mode))
        return fail(kNotRegular);
    if (st.st_size > kMaxImageSize)
        return fail("Input file is too large for the image header (%lld bytes at most)",
                    static_cast<long long>(kMaxImageSize));

    // O_NONBLOCK keeps the open of a FIFO put in the file's place from
    // waiting for a writer; it does not change how a regular file reads.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return fail("Cannot open input file");
    image->file = st;
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return fail(kNotRegular);
    if (!unchanged(opened, *image))
        return fail("%s", changedSince(true, opened, *image));

    image->length = static_cast<int32_t>(st.st_size);
    int error = checksumStream(fd.get(), static_cast<uint64_t>(image->length), &image->checksum);
    if (error == ENOMEM)
        return fail("Cannot allocate memory for upgrading");
    if (error > 0)
        return fail("Cannot read input file: %s", strerror(error));
    // The checksum must cover exactly the file that gets the header; a file
    // that grew or shrank since its size was taken would be stamped wrong.
    unsigned char more;
    if (error != 0 || pread(fd.get(), &more, 1, image->length) != 0)
        return fail(kChanged);
    if (fstat(fd.get(), &opened) != 0 || !unchanged(opened, *image))
        return fail("%s", changedSince(true, opened, *image));
    return image->length;
}

int32_t addHeader(const Image &image, unsigned char (&header)[kHeaderSize]) {
    buildHeader(image.checksum, header);
    char checksum[kChecksumDigits + 1];
    checksumDigits(image.checksum, checksum);

    printf("Image number:\t[%s]\n", "UB_F");
    printf("Checksum:\t[%s]\n", checksum);
    printf("BoardID:\t[0x%08X]\n", static_cast<unsigned>(kBoardId));
    printf("Image Type:\t[%s]\n", "F");
    // The fields are out before the file changes; output that can't be
    // written is no reason to leave the image unstamped.
    fflush(stdout);
    return image.length + static_cast<int32_t>(kHeaderSize);
}

// Gives the errno of the first failure, 0 when every byte was written.
int writeAll(int fd, const unsigned char *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Appends the header to the file that was read, and to nothing else: the
// first N bytes already hold the image, so only the header is written.
// Gives 0, or kFailed.
int32_t writeFile(const char *path, const Image &image,
                  const unsigned char (&header)[kHeaderSize]) {
    // Checked before the open as well, so that whatever was put in the
    // image's place is not opened at all.
    struct stat st;
    bool found = stat(path, &st) == 0;
    if (!found || !unchanged(st, image))
        return fail("%s", changedSince(found, st, image));
    UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? fail(kGone) : fail("Cannot open input file for writting !");
    if (fstat(fd.get(), &st) != 0 || !unchanged(st, image))
        return fail("%s", changedSince(true, st, image));

    int error = writeAll(fd.get(), header, kHeaderSize);
    if (error != 0) {
        printf("Cannot write input file: %s\n", strerror(error));
        // Cutting the file back to the image's length drops what part of the
        // header got written.
        if (ftruncate(fd.get(), image.file.st_size) != 0)
            printf("Cannot restore input file: %s\n", strerror(errno));
        return kFailed;
    }
    // The checks above leave a moment before the write: an appender that
    // gets in there puts the header after its own bytes, and one that
    // follows the write puts bytes after the header. The header covers the
    // image only where it ended at offset N + 20 of the file that was read,
    // that file is N + 20 bytes long, and the path still names it.
    // Otherwise the file is left as the two writers made it: cutting it
    // could drop the other writer's bytes.
    const off_t stamped = image.file.st_size + static_cast<off_t>(kHeaderSize);
    if (lseek(fd.get(), 0, SEEK_CUR) != stamped || fstat(fd.get(), &st) != 0 ||
        st.st_size != stamped || stat(path, &st) != 0 || st.st_dev != image.file.st_dev ||
        st.st_ino != image.file.st_ino)
        return fail(kChangedWhileWriting);
    if (fd.reset() != 0) {
        printf("Cannot write input file: %s\n", strerror(errno));
        // The descriptor is gone; the path is cut back only while it still
        // names the stamped file.
        if (stat(path, &st) != 0 || st.st_dev != image.file.st_dev ||
            st.st_ino != image.file.st_ino || truncate(path, image.file.st_size) != 0)
            printf("Cannot restore input file: %s\n", strerror(errno));
        return kFailed;
    }
    printf("\nSuccessful add header in firmware.\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // A file size limit makes the header's write fail, which restores the
    // image, instead of killing the tool half-way. A reader that went away
    // must not turn a stamp that succeeded into a failure.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        printf("fwstamp : wrong input format !");
        return kUsage;
    }
    // Only the whole argument is an option; any other name, one that starts
    // with a dash included, is still the image. Either text that can't be
    // written fails the run.
    static const char kUsageText[] =
        "Usage: fwstamp IMAGE\n"
        "Appends the 20-byte image header to the firmware image IMAGE, in place.\n"
        "\n"
        "  --help     show this help and exit\n"
        "  --version  show the version and exit\n"
        "\n"
        "A file named --help or --version is stamped as ./--help or ./--version.\n"
        "Exit status: 0 after stamping, 1 when anything fails (the image is then\n"
        "left as it was), 2 for a wrong command line.\n";
    const char *info = strcmp(argv[1], "--help") == 0      ? kUsageText
                       : strcmp(argv[1], "--version") == 0 ? "fwstamp " ROUTERFW_VERSION "\n"
                                                           : nullptr;
    if (info) {
        fputs(info, stdout);
        return fflush(stdout) == 0 && !ferror(stdout) ? kSuccess : kFailure;
    }
    Image image;
    if (openFileFunc(argv[1], &image) == kFailed)
        return kFailure;
    unsigned char header[kHeaderSize];
    addHeader(image, header);
    if (writeFile(argv[1], image, header) == kFailed)
        return kFailure;
    return kSuccess;
}
