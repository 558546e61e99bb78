// SPDX-License-Identifier: MIT
// fwstamp IMAGE
//
// Appends the 20-byte image header (image number, checksum, board identifier,
// image type) to the end of a firmware image and rewrites the file in place.
// Exit status: 0 after stamping, 1 when anything fails (the image is then left
// as it was), 2 for a wrong command line.

#include "crc32.h"

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kHeaderSize = 20;
constexpr uint32_t kBoardId = 0x00053187;
// Every count is a signed 32-bit integer, the stamped length included.
constexpr int64_t kMaxImageSize = INT32_MAX - kHeaderSize;

enum ExitStatus { kSuccess = 0, kFailure = 1, kUsage = 2 };

// What a step that failed gives back. It has printed its message, and main
// ends the program once the step's files and buffers are closed and freed.
constexpr int32_t kFailed = -1;

__attribute__((format(printf, 1, 2))) int32_t fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    return kFailed;
}

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Anonymous memory for a whole image. Fresh memory costs the kernel a fault
// and a cleared page for every 4 KiB, the bulk of a stamp's time; huge pages,
// all faulted in by one call, take one fault per 2 MiB.
class ImageBuffer {
  public:
    ImageBuffer() = default;
    ImageBuffer(ImageBuffer &&other) noexcept { *this = std::move(other); }
    ImageBuffer &operator=(ImageBuffer &&other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~ImageBuffer() {
        if (data_)
            munmap(data_, capacity_);
    }

    unsigned char *data() const { return data_; }
    size_t capacity() const { return capacity_; }

    bool allocate(size_t size) {
        constexpr size_t kHugePage = size_t(2) << 20;
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t align = size >= kHugePage ? kHugePage : page;
        size_t length = (size + align - 1) / align * align;
        // Map one alignment unit more than needed and trim it, so that huge
        // pages can back the whole buffer.
        size_t mapped = length + align - page;
        void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        uintptr_t start = (reinterpret_cast<uintptr_t>(p) + align - 1) / align * align;
        size_t head = start - reinterpret_cast<uintptr_t>(p);
        if (head > 0)
            munmap(p, head);
        if (mapped - head > length)
            munmap(reinterpret_cast<void *>(start + length), mapped - head - length);
        // Both are hints: without them the read faults the pages in itself.
        if (align == kHugePage)
            madvise(reinterpret_cast<void *>(start), length, MADV_HUGEPAGE);
        madvise(reinterpret_cast<void *>(start), length, MADV_POPULATE_WRITE);
        *this = ImageBuffer();
        data_ = reinterpret_cast<unsigned char *>(start);
        capacity_ = length;
        return true;
    }

  private:
    unsigned char *data_ = nullptr;
    size_t capacity_ = 0;
};

uint32_t crc32(uint32_t crc, const unsigned char *data, int32_t count) {
    if (count <= 0)
        return crc;
    return fastestCrc32()(crc, data, static_cast<size_t>(count));
}

int32_t readImage(int fd, unsigned char *data, int32_t size) {
    int32_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("Cannot read input file: %s", strerror(errno));
        if (n == 0)
            break;
        done += static_cast<int32_t>(n);
    }
    // The checksum must cover exactly the file that gets rewritten; a file
    // that grew or shrank since its size was taken would be stamped wrong.
    unsigned char more;
    struct stat after;
    if (done != size || read(fd, &more, 1) != 0 || fstat(fd, &after) != 0 || after.st_size != size)
        return fail("Input file changed size while reading");
    return size;
}

// Gives the errno of the first failure, 0 when every byte was written.
int writeAll(int fd, const unsigned char *data, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<int32_t>(n);
    }
    return 0;
}

int32_t openFileFunc(const char *path, ImageBuffer *buffer) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it does
    // not change how a regular file reads.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    bool known = fd.valid() ? fstat(fd.get(), &st) == 0 : stat(path, &st) == 0;
    printf("file size = %lld\n", known ? static_cast<long long>(st.st_size) : -1LL);
    if (!fd.valid() || !known)
        return fail("Cannot open input file");
    if (!S_ISREG(st.st_mode))
        return fail("Input file is not a regular file");
    if (st.st_size > kMaxImageSize)
        return fail("Input file is too large for the image header (%lld bytes at most)",
                    static_cast<long long>(kMaxImageSize));

    int32_t size = static_cast<int32_t>(st.st_size);
    // Room for the header as well, so that adding it moves nothing.
    if (!buffer->allocate(static_cast<size_t>(size) + kHeaderSize))
        return fail("Cannot allocate memory for upgrading");
    return readImage(fd.get(), buffer->data(), size);
}

int32_t addHeader(ImageBuffer *image, int32_t length, ImageBuffer *stamped) {
    char checksum[9];
    snprintf(checksum, sizeof checksum, "%08" PRIx32, crc32(0, image->data(), length));
    unsigned char header[kHeaderSize] = {'U', 'B', '_', 'F'};
    memcpy(header + 4, checksum, 8);
    for (int i = 0; i < 4; ++i)
        header[12 + i] = static_cast<unsigned char>(kBoardId >> (8 * i));
    header[16] = 'F';

    printf("Image number:\t[%s]\n", "UB_F");
    printf("Checksum:\t[%s]\n", checksum);
    printf("BoardID:\t[0x%08X]\n", static_cast<unsigned>(kBoardId));
    printf("Image Type:\t[%s]\n", "F");

    // The image buffer becomes the output buffer: every byte of it is either
    // image or header, so neither a copy nor zero filling is needed.
    size_t total = static_cast<size_t>(length) + kHeaderSize;
    if (image->capacity() < total) {
        ImageBuffer larger;
        if (!larger.allocate(total))
            return fail("Cannot allocate memory for add image header !");
        memcpy(larger.data(), image->data(), static_cast<size_t>(length));
        *image = std::move(larger);
    }
    memcpy(image->data() + length, header, kHeaderSize);
    *stamped = std::move(*image);
    return length + kHeaderSize;
}

// Gives 0, or kFailed.
int32_t writeFile(const char *path, const unsigned char *data, int32_t length) {
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd.valid())
        return fail("Cannot open input file for writting !");
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("Input file is not a regular file");

    int error = writeAll(fd.get(), data, length);
    if (error == 0 && fd.close() != 0)
        error = errno;
    if (error != 0) {
        // The bytes before the old end were rewritten with their own values,
        // so cutting the file back to its old size restores the image.
        printf("Cannot write input file: %s\n", strerror(error));
        int rc = fd.valid() ? ftruncate(fd.get(), st.st_size) : truncate(path, st.st_size);
        if (rc != 0)
            printf("Cannot restore input file: %s\n", strerror(errno));
        return kFailed;
    }
    printf("\nSuccessful add header in firmware.\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        printf("fwstamp : wrong input format !");
        return kUsage;
    }
    ImageBuffer image;
    ImageBuffer stamped;
    int32_t length = openFileFunc(argv[1], &image);
    if (length == kFailed)
        return kFailure;
    int32_t total = addHeader(&image, length, &stamped);
    if (total == kFailed || writeFile(argv[1], stamped.data(), total) == kFailed)
        return kFailure;
    return kSuccess;
}
