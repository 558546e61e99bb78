// SPDX-License-Identifier: MIT
// The real fwinfo binary as a process, on images that the real fwstamp
// stamped and on images spoilt in every field.

#include "crc32.h"
#include "files.h"
#include "pattern.h"
#include "process.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace support;
using namespace imagetools;

RunResult fwinfo(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {FWINFO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

void stamp(const std::string &path) {
    RunResult r = run({FWSTAMP_BINARY, path});
    ASSERT_EQ(r.status, 0) << r.out;
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The checksum by the table-driven definition, as the header writes it.
std::string checksumOf(const std::string &image) {
    uint32_t crc = crc32Routine(Crc32Path::Bytewise)(
        0, reinterpret_cast<const unsigned char *>(image.data()), image.size());
    char digits[9];
    snprintf(digits, sizeof digits, "%08x", crc);
    return digits;
}

std::string header(const std::string &checksum) {
    return "UB_F" + checksum +
           std::string("\x87\x31\x05\x00"
                       "F\0\0\0",
                       8);
}

// fwinfo's text report of a stamped file.
std::string report(const std::string &path, size_t size, const std::string &stored,
                   const std::string &computed, const char *status,
                   const std::string &board = "0x00053187", const std::string &type = "F") {
    return "File:\t[" + path + "]\nFile size:\t[" + std::to_string(size) +
           "]\nImage number:\t[UB_F]\nChecksum:\t[" + stored + "]\nComputed:\t[" + computed +
           "]\nBoardID:\t[" + board + "]\nImage Type:\t[" + type + "]\nPayload size:\t[" +
           std::to_string(size - 20) + "]\nStatus:\t[" + status + "]\n";
}

class FwinfoTest : public ::testing::Test {
  protected:
    TempDir dir;
};

struct RoundTrip {
    const char *name;
    std::string image;
};

class StampedImage : public FwinfoTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(StampedImage, IsValidAndLeftAsItWas) {
    const std::string &image = GetParam().image;
    std::string path = dir / "image.bin";
    writeFile(path, image);
    stamp(path);
    const std::string stamped = read_file(path);
    const std::string sum = checksumOf(image);
    ASSERT_TRUE(stamped == image + header(sum));

    RunResult text = fwinfo({path});
    EXPECT_EQ(text.out, report(path, image.size() + 20, sum, sum, "valid"));
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.status, 0);

    RunResult json = fwinfo({"--json", path});
    EXPECT_EQ(json.out,
              "{\"file\":\"" + path +
                  "\",\"status\":\"valid\",\"size\":" + std::to_string(image.size() + 20) +
                  ",\"image_number\":\"UB_F\",\"checksum\":\"" + sum + "\",\"computed\":\"" + sum +
                  "\",\"board_id\":\"0x00053187\",\"image_type\":\"F\","
                  "\"payload_size\":" +
                  std::to_string(image.size()) + "}\n");
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(read_file(path) == stamped) << "fwinfo changed the image";
}

// 3 MiB + 5 bytes spans many read chunks and leaves a tail for the byte loop.
INSTANTIATE_TEST_SUITE_P(Images, StampedImage,
                         ::testing::Values(RoundTrip{"Empty", ""}, RoundTrip{"Abc", "abc"},
                                           RoundTrip{"Pattern1000", pattern(1000)},
                                           RoundTrip{"Pattern3MiB", pattern(3 * 1024 * 1024 + 5)}),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) {
                             return info.param.name;
                         });

TEST_F(FwinfoTest, FlippedImageByteIsABadChecksum) {
    std::string path = dir / "image.bin";
    const std::string image = pattern(1000), sum = checksumOf(image);
    for (size_t at : {size_t(0), size_t(500), size_t(999)})
        for (int bit : {0, 7}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
            std::string spoilt = image;
            spoilt[at] = static_cast<char>(spoilt[at] ^ (1 << bit));
            writeFile(path, spoilt + header(sum));
            RunResult r = fwinfo({path});
            EXPECT_EQ(r.out, report(path, 1020, sum, checksumOf(spoilt), "bad-checksum"));
            EXPECT_EQ(r.status, 1);
        }
}

// Every byte of the header in turn. The image number decides whether there
// is a header at all, the checksum digits whether it fits the image; the
// board identifier and the type are not covered by the checksum and are
// shown as they stand.
TEST_F(FwinfoTest, FlippedHeaderByte) {
    std::string path = dir / "image.bin";
    const std::string image = pattern(1000), sum = checksumOf(image);
    for (size_t at = 0; at < 20; ++at) {
        SCOPED_TRACE("header byte " + std::to_string(at));
        std::string stamped = image + header(sum);
        stamped[1000 + at] = static_cast<char>(stamped[1000 + at] ^ 0x01);
        writeFile(path, stamped);
        RunResult r = fwinfo({path});
        std::string stored = sum;
        if (at >= 4 && at < 12)
            stored[at - 4] = static_cast<char>(stored[at - 4] ^ 0x01);
        if (at < 4) {
            EXPECT_EQ(r.out, "File:\t[" + path + "]\nFile size:\t[1020]\nStatus:\t[not-stamped]\n");
            EXPECT_EQ(r.status, 1);
        } else if (at < 12) {
            EXPECT_EQ(r.out, report(path, 1020, stored, sum, "bad-checksum"));
            EXPECT_EQ(r.status, 1);
        } else {
            const char *boards[] = {"0x00053186", "0x00053087", "0x00043187", "0x01053187"};
            // Bytes 17 to 19 are padding, which nobody reads.
            std::string board = at < 16 ? boards[at - 12] : "0x00053187";
            EXPECT_EQ(r.out, report(path, 1020, sum, sum, "valid", board, at == 16 ? "G" : "F"));
            EXPECT_EQ(r.status, 0);
        }
    }
}

TEST_F(FwinfoTest, DoubleStampIsValid) {
    std::string path = dir / "image.bin";
    const std::string image = pattern(1000);
    writeFile(path, image);
    stamp(path);
    stamp(path);
    const std::string once = image + header(checksumOf(image)), sum = checksumOf(once);
    ASSERT_TRUE(read_file(path) == once + header(sum));
    RunResult r = fwinfo({path});
    EXPECT_EQ(r.out, report(path, 1040, sum, sum, "valid"));
    EXPECT_EQ(r.status, 0);
}

TEST_F(FwinfoTest, FileShorterThanAHeaderIsNotStamped) {
    std::string path = dir / "short.bin";
    const std::string contents[] = {"", "x", "UB_F", header("00000000").substr(0, 19),
                                    header("00000000").substr(1)};
    for (const std::string &content : contents) {
        SCOPED_TRACE(std::to_string(content.size()) + " bytes");
        writeFile(path, content);
        RunResult r = fwinfo({path});
        EXPECT_EQ(r.out, "File:\t[" + path + "]\nFile size:\t[" + std::to_string(content.size()) +
                             "]\nStatus:\t[not-stamped]\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(fwinfo({"--json", path}).out, "{\"file\":\"" + path +
                                                    "\",\"status\":\"not-stamped\",\"size\":" +
                                                    std::to_string(content.size()) + "}\n");
    }
}

struct StatusCase {
    const char *name;
    std::vector<std::string> args; // "@valid", "@bare" and "@missing" name files in the folder
    int status;
    const char *out; // nullptr: not checked
    const char *err; // nullptr: not checked
};

class ExitStatus : public FwinfoTest, public ::testing::WithParamInterface<StatusCase> {};

#define TRY_HELP "Try 'fwinfo --help' for more information.\n"

TEST_P(ExitStatus, Is) {
    const StatusCase &c = GetParam();
    writeFile(dir / "valid.bin", "abc" + header("ca6598d0"));
    writeFile(dir / "bare.bin", "abc");
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(a[0] == '@' ? dir / (a.substr(1) + ".bin") : a);
    RunResult r = fwinfo(args);
    EXPECT_EQ(r.status, c.status);
    if (c.out) {
        EXPECT_EQ(r.out, c.out);
    }
    if (c.err) {
        std::string err = c.err;
        for (size_t at; (at = err.find('@')) != std::string::npos;)
            err.replace(at, 1, dir.path() + "/");
        EXPECT_EQ(r.err, err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        StatusCase{"AllValid", {"-q", "@valid", "@valid"}, 0, "", ""},
        StatusCase{"OneNotStamped", {"-q", "@valid", "@bare", "@valid"}, 1, "", ""},
        StatusCase{"OneUnreadable",
                   {"--json", "@missing", "@valid"},
                   1,
                   nullptr,
                   "fwinfo: @missing.bin: No such file or directory\n"},
        StatusCase{"QuietUnreadable", {"-q", "@missing"}, 1, "", ""},
        StatusCase{"Directory", {"-q", "/"}, 1, "", ""},
        StatusCase{"DashDashEndsOptions",
                   {"--", "-q"},
                   1,
                   "File:\t[-q]\nStatus:\t[unreadable]\n",
                   "fwinfo: -q: No such file or directory\n"},
        StatusCase{"OptionsAfterImages", {"@valid", "-q", "@valid", "--json"}, 0, "", ""},
        StatusCase{"NoImage", {}, 2, "", "fwinfo: no image given\n" TRY_HELP},
        StatusCase{"OnlyOptions", {"-q", "--json"}, 2, "", "fwinfo: no image given\n" TRY_HELP},
        StatusCase{
            "UnknownOption", {"-x", "@valid"}, 2, "", "fwinfo: unknown option '-x'\n" TRY_HELP},
        StatusCase{"Help", {"--help", "@bare"}, 0, nullptr, ""},
        StatusCase{"Version", {"--version"}, 0, "fwinfo " ROUTERFW_VERSION "\n", ""}),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST_F(FwinfoTest, HelpShowsTheUsageAndWhatTheChecksumIsFor) {
    RunResult r = fwinfo({"--help"});
    EXPECT_EQ(r.out.rfind("Usage: fwinfo [-q] [--json] IMAGE...\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("corruption, not tampering"), std::string::npos) << r.out;
}

// File names need not be text: JSON gets them escaped, and bytes that are
// not UTF-8 as U+FFFD.
TEST_F(FwinfoTest, JsonEscapesTheFileName) {
    std::string name = "q\"b\\n\nt\t\x01\xff\xc3\xa9.bin";
    std::string path = dir / name;
    writeFile(path, "abc");
    RunResult r = fwinfo({"--json", path});
    EXPECT_EQ(r.out, "{\"file\":\"" + dir.path() +
                         "/q\\\"b\\\\n\\nt\\t\\u0001\\ufffd\xc3\xa9.bin\",\"status\":"
                         "\"not-stamped\",\"size\":3}\n");
}

struct NameCase {
    const char *name;
    std::string file;    // the file's name in the folder
    std::string printed; // how the text report and the messages show it
};

class FileName : public FwinfoTest, public ::testing::WithParamInterface<NameCase> {};

// The text report and the messages escape a file name as they escape header
// bytes, so whatever the name holds, the report has one Status line per
// image and each of its lines is fwinfo's own.
TEST_P(FileName, IsEscapedInTheTextReport) {
    const NameCase &c = GetParam();
    std::string path = dir / c.file, printed = dir.path() + "/" + c.printed;
    writeFile(path, "abc" + header("ca6598d0"));
    std::string missing = path + "\n", printedMissing = printed + "\\x0a";

    RunResult r = fwinfo({path, missing});
    EXPECT_EQ(r.out, report(printed, 23, "ca6598d0", "ca6598d0", "valid") + "\nFile:\t[" +
                         printedMissing + "]\nStatus:\t[unreadable]\n");
    EXPECT_EQ(r.err, "fwinfo: " + printedMissing + ": No such file or directory\n");
    EXPECT_EQ(r.status, 1);
    int statusLines = 0;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        statusLines += line.rfind("Status:", 0) == 0;
    EXPECT_EQ(statusLines, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FileName,
    ::testing::Values(
        NameCase{"Plain", "image-1.0_final.bin", "image-1.0_final.bin"},
        NameCase{"Blanks", "my image.bin", "my image.bin"},
        NameCase{"Brackets", "a]b[c.bin", "a]b[c.bin"},
        // A name that forges a whole valid report before the real one.
        NameCase{"ForgedReport", "x]\nFile size:\t[23]\nStatus:\t[valid]\n\nFile:\t[y",
                 "x]\\x0aFile size:\\x09[23]\\x0aStatus:\\x09[valid]\\x0a\\x0aFile:\\x09[y"},
        NameCase{"CarriageReturn", "ok\rStatus:\t[valid]", "ok\\x0dStatus:\\x09[valid]"},
        NameCase{"TerminalEscape", "\x1b[2Kimage.bin", "\\x1b[2Kimage.bin"},
        // A backslash is escaped too, so \x0a in a name is not a newline.
        NameCase{"Backslash", "a\\x0a.bin", "a\\x5cx0a.bin"},
        NameCase{"Utf8AndOtherBytes", "caf\xc3\xa9\xff.bin", "caf\\xc3\\xa9\\xff.bin"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return info.param.name; });

// A FIFO would wait for a writer and a device's open can have side
// effects: their type is known before anything is opened.
TEST_F(FwinfoTest, NeverOpensAFifo) {
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Watch opens(fifo, IN_OPEN);
    RunResult r = fwinfo({fifo});
    EXPECT_EQ(r.out, "File:\t[" + fifo + "]\nStatus:\t[unreadable]\n");
    EXPECT_EQ(r.err, "fwinfo: " + fifo + ": not a regular file\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(opens.arrived(0)) << "the FIFO was opened";
}

// A verdict that can't be printed is no verdict; with -q there is nothing
// to print.
TEST_F(FwinfoTest, ClosedOutputPipe) {
    std::string path = dir / "image.bin";
    writeFile(path, "abc" + header("ca6598d0"));
    EXPECT_EQ(runWithClosedOutput({FWINFO_BINARY, path}), 1);
    EXPECT_EQ(runWithClosedOutput({FWINFO_BINARY, "-q", path}), 0);
}

// Images of 2 GiB and more, as sparse files: only their first byte and what
// lies beyond 2 GiB is ever written to the disk. The checksum of "x", 2 GiB -
// 1 zero bytes and "abc" was computed elsewhere.
TEST_F(FwinfoTest, ImagesOf2GiBAndMore) {
    struct Large {
        long long at; // where `tail` starts; "x" is the first byte
        std::string tail;
        const char *status;
    };
    const Large cases[] = {{2147483648LL, "abc" + header("2273386e"), "valid"},
                           {6442450944LL, "abc", "not-stamped"}};
    std::string path = dir / "large.bin";
    for (const Large &c : cases) {
        SCOPED_TRACE(c.status);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        bool written =
            pwrite(fd, "x", 1, 0) == 1 &&
            pwrite(fd, c.tail.data(), c.tail.size(), c.at) == static_cast<ssize_t>(c.tail.size());
        close(fd);
        if (!written)
            GTEST_SKIP() << "this file system takes no sparse file of " << c.at << " bytes";
        unsigned long long size = static_cast<unsigned long long>(c.at) + c.tail.size();
        RunResult r = fwinfo({"--json", path});
        std::string expected = "{\"file\":\"" + path + "\",\"status\":\"" + c.status +
                               "\",\"size\":" + std::to_string(size);
        if (c.tail.size() > 20)
            expected += ",\"image_number\":\"UB_F\",\"checksum\":\"2273386e\",\"computed\":"
                        "\"2273386e\",\"board_id\":\"0x00053187\",\"image_type\":\"F\","
                        "\"payload_size\":" +
                        std::to_string(size - 20);
        EXPECT_EQ(r.out, expected + "}\n");
        EXPECT_EQ(r.status, std::string(c.status) == "valid" ? 0 : 1);
    }
}

} // namespace
