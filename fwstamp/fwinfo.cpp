// SPDX-License-Identifier: MIT
// fwinfo [-q] [--json] IMAGE...
//
// Reads the image header at the end of each stamped firmware image, without
// changing the file, and checks the checksum that it carries.
// Exit status: 0 when every image is valid, 1 otherwise, 2 for a wrong
// command line.

#include "image_header.h"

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

enum ExitStatus { kAllValid = 0, kNotAllValid = 1, kUsage = 2 };

enum class Format { Text, Json, Quiet };

const char kUsageText[] = "Usage: fwinfo [-q] [--json] IMAGE...\n"
                          "Checks the image header at the end of each stamped firmware image.\n"
                          "\n"
                          "  -q         print nothing; only the exit status tells\n"
                          "  --json     one JSON object per image, one per line\n"
                          "  --help     show this help and exit\n"
                          "  --version  show the version and exit\n"
                          "\n"
                          "Exit status: 0 when every image is valid, 1 otherwise, 2 for a wrong\n"
                          "command line. The checksum detects corruption, not tampering.\n";

// What fwinfo found out about one image.
struct Report {
    ImageStatus status = ImageStatus::Unreadable;
    const char *error = nullptr; // why it is unreadable
    uint64_t size = 0;
    HeaderFields fields;
    uint32_t computed = 0;
    char computedDigits[kChecksumDigits + 1] = {}; // as the header would write it
};

Report unreadable(const char *why) {
    Report report;
    report.error = why;
    return report;
}

const char kChangedWhileReading[] = "file changed while it was read";

Report inspect(const char *path) {
    // The type is checked before the open: opening a device can have side
    // effects, and a FIFO would wait for a writer.
    struct stat st;
    if (stat(path, &st) != 0)
        return unreadable(strerror(errno));
    if (!S_ISREG(st.st_mode))
        return unreadable("not a regular file");
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return unreadable(strerror(errno));
    struct stat opened;
    if (fstat(fd.get(), &opened) != 0)
        return unreadable(strerror(errno));
    if (!S_ISREG(opened.st_mode))
        return unreadable("not a regular file");
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return unreadable(kChangedWhileReading);

    Report report;
    report.size = static_cast<uint64_t>(opened.st_size);
    report.status = ImageStatus::NotStamped;
    if (report.size < kHeaderSize)
        return report;
    unsigned char tail[kHeaderSize];
    uint64_t length = report.size - kHeaderSize;
    int error = readAt(fd.get(), tail, kHeaderSize, length);
    if (error != 0)
        return unreadable(error > 0 ? strerror(error) : kChangedWhileReading);
    report.fields = readHeader(tail, kHeaderSize);
    if (!report.fields.stamped)
        return report;

    error = checksumStream(fd.get(), length, &report.computed);
    if (error != 0)
        return unreadable(error > 0 ? strerror(error) : kChangedWhileReading);
    report.status = judge(report.fields, report.computed);
    checksumDigits(report.computed, report.computedDigits);
    return report;
}

// Header bytes and file names as text: printable ASCII as it is, anything
// else as \xNN. A file name may hold any byte but '/' and NUL; a newline in
// it must not start a line of the report that looks like fwinfo's own.
void printBytes(FILE *out, const char *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\')
            fputc(c, out);
        else
            fprintf(out, "\\x%02x", c);
    }
}

void printText(const char *path, const Report &report) {
    printf("File:\t[");
    printBytes(stdout, path, strlen(path));
    printf("]\n");
    if (report.status != ImageStatus::Unreadable)
        printf("File size:\t[%llu]\n", static_cast<unsigned long long>(report.size));
    if (report.fields.stamped) {
        const HeaderFields &f = report.fields;
        printf("Image number:\t[%s]\n", f.imageNumber);
        printf("Checksum:\t[");
        printBytes(stdout, f.checksum, kChecksumDigits);
        printf("]\nComputed:\t[%s]\n", report.computedDigits);
        printf("BoardID:\t[0x%08X]\n", static_cast<unsigned>(f.boardId));
        printf("Image Type:\t[");
        printBytes(stdout, reinterpret_cast<const char *>(&f.imageType), 1);
        printf("]\nPayload size:\t[%llu]\n",
               static_cast<unsigned long long>(report.size - kHeaderSize));
    }
    printf("Status:\t[%s]\n", statusName(report.status));
}

// Decodes one UTF-8 sequence at `s`; gives its length, or 0 when it is not
// well formed.
size_t utf8Length(const unsigned char *s, size_t left) {
    size_t length = s[0] >= 0xF0 ? 4 : s[0] >= 0xE0 ? 3 : 2;
    if (s[0] < 0xC2 || s[0] > 0xF4 || left < length)
        return 0;
    uint32_t code = s[0] & (0x3F >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (s[i] & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// The letter of JSON's short escape for the character, or 0.
char jsonEscape(unsigned char c) {
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    }
    return 0;
}

// A JSON string. Bytes that are not UTF-8 (file names need not be) become
// U+FFFD.
void printJsonString(const char *text, size_t length) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    putchar('"');
    for (size_t i = 0; i < length;) {
        unsigned char c = s[i];
        if (char escape = jsonEscape(c)) {
            printf("\\%c", escape);
        } else if (c < 0x20 || c == 0x7F) {
            printf("\\u%04x", c);
        } else if (c < 0x80) {
            putchar(c);
        } else if (size_t n = utf8Length(s + i, length - i)) {
            fwrite(s + i, 1, n, stdout);
            i += n;
            continue;
        } else {
            printf("\\ufffd");
        }
        ++i;
    }
    putchar('"');
}

void printJson(const char *path, const Report &report) {
    printf("{\"file\":");
    printJsonString(path, strlen(path));
    printf(",\"status\":\"%s\"", statusName(report.status));
    if (report.status == ImageStatus::Unreadable) {
        printf(",\"error\":");
        printJsonString(report.error, strlen(report.error));
    } else {
        printf(",\"size\":%llu", static_cast<unsigned long long>(report.size));
    }
    if (report.fields.stamped) {
        const HeaderFields &f = report.fields;
        printf(",\"image_number\":\"%s\",\"checksum\":", f.imageNumber);
        printJsonString(f.checksum, kChecksumDigits);
        printf(",\"computed\":\"%s\",\"board_id\":\"0x%08X\",\"image_type\":",
               report.computedDigits, static_cast<unsigned>(f.boardId));
        printJsonString(reinterpret_cast<const char *>(&f.imageType), 1);
        printf(",\"payload_size\":%llu",
               static_cast<unsigned long long>(report.size - kHeaderSize));
    }
    printf("}\n");
}

int usageError(const char *what, const char *argument) {
    fprintf(stderr, "fwinfo: %s '%s'\nTry 'fwinfo --help' for more information.\n", what, argument);
    return kUsage;
}

} // namespace

int main(int argc, char **argv) {
    // Output that can't be written is reported by the exit status below,
    // not by a signal.
    signal(SIGPIPE, SIG_IGN);
    // A message goes out whole at its newline, not a write per escaped byte
    // of the file name that it holds.
    setvbuf(stderr, nullptr, _IOLBF, 0);
    Format format = Format::Text;
    bool quiet = false;
    // Options may stand anywhere before "--"; the images are gathered at
    // the front of argv, in their order.
    int images = 1;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
            argv[images++] = argv[i];
        } else if (strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (strcmp(arg, "-q") == 0 || strcmp(arg, "--quiet") == 0) {
            quiet = true;
        } else if (strcmp(arg, "--json") == 0) {
            format = Format::Json;
        } else if (strcmp(arg, "--help") == 0) {
            fputs(kUsageText, stdout);
            return fflush(stdout) == 0 && !ferror(stdout) ? kAllValid : kNotAllValid;
        } else if (strcmp(arg, "--version") == 0) {
            printf("fwinfo %s\n", ROUTERFW_VERSION);
            return fflush(stdout) == 0 && !ferror(stdout) ? kAllValid : kNotAllValid;
        } else {
            return usageError("unknown option", arg);
        }
    }
    if (images == 1) {
        fprintf(stderr, "fwinfo: no image given\nTry 'fwinfo --help' for more information.\n");
        return kUsage;
    }
    if (quiet)
        format = Format::Quiet;

    bool allValid = true;
    for (int i = 1; i < images; ++i) {
        Report report = inspect(argv[i]);
        allValid = allValid && report.status == ImageStatus::Valid;
        if (format == Format::Text) {
            if (i > 1)
                putchar('\n');
            printText(argv[i], report);
        } else if (format == Format::Json) {
            printJson(argv[i], report);
        }
        if (report.status == ImageStatus::Unreadable && format != Format::Quiet) {
            fflush(stdout);
            fputs("fwinfo: ", stderr);
            printBytes(stderr, argv[i], strlen(argv[i]));
            fprintf(stderr, ": %s\n", report.error);
        }
    }
    // A verdict that could not be printed in full is no verdict.
    if (fflush(stdout) != 0 || ferror(stdout))
        allValid = false;
    return allValid ? kAllValid : kNotAllValid;
}
