// SPDX-License-Identifier: MIT
// The real fwstamp binary as a process: its whole standard output, its exit
// status and the file it leaves behind.

#include "files.h"
#include "pattern.h"
#include "process.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace support;
using namespace imagetools;

struct Result {
    std::string output;
    int status; // exit status; -1 when the process did not exit by itself
};

// Runs fwstamp with `args` and gives its standard output and status.
Result fwstamp(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {FWSTAMP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    return {r.out, r.status};
}

// Lowers the file size limit that the processes we start inherit. SIGXFSZ
// keeps its default action, which kills a writer that does not ignore it
// itself.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_DFL);
        struct rlimit lowered = {bytes, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

  private:
    struct rlimit saved_;
    sighandler_t old_handler_;
};

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string header(const char *checksum) {
    return std::string("UB_F") + checksum +
           std::string("\x87\x31\x05\x00"
                       "F\0\0\0",
                       8);
}

std::string stampedOutput(long long size, const char *checksum) {
    return "file size = " + std::to_string(size) +
           "\n"
           "Image number:\t[UB_F]\n"
           "Checksum:\t[" +
           checksum +
           "]\n"
           "BoardID:\t[0x00053187]\n"
           "Image Type:\t[F]\n"
           "\n"
           "Successful add header in firmware.\n";
}

// What a failed run must leave as it found: existence, type, size and, for a
// regular file of sane size, the content.
struct Snapshot {
    bool exists = false;
    mode_t type = 0;
    long long size = -1;
    std::string content;

    explicit Snapshot(const std::string &path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return;
        exists = true;
        type = st.st_mode & S_IFMT;
        size = st.st_size;
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 24))
            content = read_file(path);
    }
    bool operator==(const Snapshot &o) const {
        return exists == o.exists && type == o.type && size == o.size && content == o.content;
    }
    // The size line that fwstamp prints first, -1 for a path it can't find.
    std::string sizeLine() const { return "file size = " + std::to_string(size) + "\n"; }
};

class FwstampTest : public ::testing::Test {
  protected:
    TempDir dir;
};

struct StampCase {
    const char *name;
    std::string image;
    const char *checksum;
};

class StampRow : public FwstampTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampRow, PrintsTheFieldsAndAppendsTheHeader) {
    const StampCase &c = GetParam();
    std::string path = dir / "image.bin";
    writeFile(path, c.image);

    Result r = fwstamp({path});
    EXPECT_EQ(r.output, stampedOutput(static_cast<long long>(c.image.size()), c.checksum));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(path) == c.image + header(c.checksum)) << "stamped file differs";
}

// The checksums come from another CRC-32 implementation. 3 MiB + 5 bytes
// spans many read chunks and leaves a tail for the byte loop.
INSTANTIATE_TEST_SUITE_P(
    Images, StampRow,
    ::testing::Values(StampCase{"Empty", "", "00000000"}, StampCase{"Abc", "abc", "ca6598d0"},
                      StampCase{"Digits", "123456789", "2dfd2d88"},
                      StampCase{"LeadingZeros", "fw128", "00417980"},
                      StampCase{"NulBytes", std::string("\0\0\0", 3), "00000000"},
                      StampCase{"Pattern1000", pattern(1000), "051ba805"},
                      StampCase{"Pattern3MiB", pattern(3 * 1024 * 1024 + 5), "32d885b1"}),
    [](const ::testing::TestParamInfo<StampCase> &info) { return info.param.name; });

TEST_F(FwstampTest, HeaderBytesFollowTheImage) {
    std::string path = dir / "image.bin";
    writeFile(path, "123456789");
    ASSERT_EQ(fwstamp({path}).status, 0);
    const char expected[] = "123456789"
                            "UB_F2dfd2d88"
                            "\x87\x31\x05\x00"
                            "F\0\0\0";
    EXPECT_EQ(read_file(path), std::string(expected, sizeof expected - 1));
}

TEST_F(FwstampTest, StampingTwiceCoversTheFirstHeader) {
    std::string path = dir / "image.bin";
    writeFile(path, "abc");
    ASSERT_EQ(fwstamp({path}).status, 0);

    Result r = fwstamp({path});
    EXPECT_EQ(r.output, stampedOutput(23, "41838608"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(path) == "abc" + header("ca6598d0") + header("41838608"));
}

TEST_F(FwstampTest, WrongArgumentCountTouchesNothing) {
    std::string a = dir / "a.bin", b = dir / "b.bin";
    writeFile(a, "abc");
    writeFile(b, "123456789");
    const std::vector<std::string> command_lines[] = {{}, {a, b}};
    for (const std::vector<std::string> &args : command_lines) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        Result r = fwstamp(args);
        EXPECT_EQ(r.output, "fwstamp : wrong input format !");
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(read_file(a), "abc");
    EXPECT_EQ(read_file(b), "123456789");
}

// Runs in the directory for as long as it lives, so that a command line
// can name a file as ./NAME.
class InDirectory {
  public:
    explicit InDirectory(const std::string &path) : saved_(open(".", O_RDONLY | O_CLOEXEC)) {
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~InDirectory() {
        EXPECT_EQ(fchdir(saved_), 0);
        close(saved_);
    }
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;

  private:
    int saved_;
};

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string output;
    enum class Match { kWhole, kStart } match; // how much of the output `output` is
    // Whether the file that the last argument names ends up stamped; every
    // other file is left as it was.
    bool stamped;
};

class OptionRow : public FwstampTest, public ::testing::WithParamInterface<OptionCase> {};

// --help and --version are options only as the whole, only argument; a file
// of such a name is reached as ./--help.
TEST_P(OptionRow, TakesOnlyTheWholeArgumentAsAnOption) {
    const OptionCase &c = GetParam();
    const char *const names[] = {"--help", "--version", "-h"};
    for (const char *name : names)
        writeFile(dir / name, "abc");

    Result r;
    {
        InDirectory here(dir.path());
        r = fwstamp(c.args);
    }
    EXPECT_EQ(r.status, c.status);
    if (c.match == OptionCase::Match::kStart)
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
    else
        EXPECT_EQ(r.output, c.output);
    std::string target = c.args.back().substr(c.args.back().rfind('/') + 1);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        bool stamped = c.stamped && target == name;
        EXPECT_TRUE(read_file(dir / name) == (stamped ? "abc" + header("ca6598d0") : "abc"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionRow,
    ::testing::Values(
        OptionCase{
            "Help", {"--help"}, 0, "Usage: fwstamp IMAGE\n", OptionCase::Match::kStart, false},
        OptionCase{"Version",
                   {"--version"},
                   0,
                   "fwstamp " ROUTERFW_VERSION "\n",
                   OptionCase::Match::kWhole,
                   false},
        OptionCase{"FileNamedHelp",
                   {"./--help"},
                   0,
                   stampedOutput(3, "ca6598d0"),
                   OptionCase::Match::kWhole,
                   true},
        OptionCase{"FileNamedVersion",
                   {"./--version"},
                   0,
                   stampedOutput(3, "ca6598d0"),
                   OptionCase::Match::kWhole,
                   true},
        // Any other name that starts with a dash is an image, as it always was.
        OptionCase{"ShortDashName",
                   {"-h"},
                   0,
                   stampedOutput(3, "ca6598d0"),
                   OptionCase::Match::kWhole,
                   true},
        OptionCase{"HelpAndImage",
                   {"--help", "./-h"},
                   2,
                   "fwstamp : wrong input format !",
                   OptionCase::Match::kWhole,
                   false}),
    [](const ::testing::TestParamInfo<OptionCase> &info) { return info.param.name; });

TEST_F(FwstampTest, HelpNamesTheOptionsAndTheWayToAFileOfTheirName) {
    Result r = fwstamp({"--help"});
    for (const char *text : {"--help", "--version", "./--help", "Exit status"})
        EXPECT_NE(r.output.find(text), std::string::npos) << text << " missing in " << r.output;
}

TEST_F(FwstampTest, HelpThatCannotBeWrittenFails) {
    EXPECT_EQ(runWithClosedOutput({FWSTAMP_BINARY, "--help"}), 1);
}

struct FailureCase {
    const char *name;
    // Makes the path to stamp inside the directory; an empty result skips.
    std::function<std::string(const TempDir &)> prepare;
    const char *message;
};

class RefusedImage : public FwstampTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RefusedImage, FailsAndLeavesThePathAsItWas) {
    const FailureCase &c = GetParam();
    std::string path = c.prepare(dir);
    if (path.empty())
        GTEST_SKIP() << "this machine has no such file";
    Snapshot before(path);

    Result r = fwstamp({path});
    EXPECT_EQ(r.output, before.sizeLine() + c.message + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Snapshot(path) == before) << "the path changed";
}

std::string sparseFile(const TempDir &dir, long long size) {
    std::string path = dir / "large.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool sized = fd >= 0 && ftruncate(fd, size) == 0;
    if (fd >= 0)
        close(fd);
    return sized ? path : "";
}

std::string existing(const char *path) {
    return access(path, R_OK) == 0 ? path : "";
}

// The path when it is a character device: a busy machine's /dev/null has
// been seen replaced by a regular file.
std::string device(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode) ? path : "";
}

const char kTooLarge[] = "Input file is too large for the image header (2147483627 bytes at most)";
const char kChanged[] = "Input file changed size while reading";
const char kRewritten[] = "Input file changed while reading";
const char kGone[] = "Input file was removed or replaced before the header was written";
const char kNotRegular[] = "Input file is not a regular file";

INSTANTIATE_TEST_SUITE_P(
    Failures, RefusedImage,
    ::testing::Values(
        FailureCase{"MissingPath", [](const TempDir &d) { return d / "missing.bin"; },
                    "Cannot open input file"},
        FailureCase{"Directory",
                    [](const TempDir &d) {
                        mkdir((d / "sub").c_str(), 0755);
                        return d / "sub";
                    },
                    kNotRegular},
        // A FIFO without a writer would block an ordinary open for ever;
        // FwstampTest.NeverOpensAFifo shows that it is not opened at all.
        FailureCase{"Fifo",
                    [](const TempDir &d) {
                        mkfifo((d / "fifo").c_str(), 0644);
                        return d / "fifo";
                    },
                    kNotRegular},
        FailureCase{"Device", [](const TempDir &) { return device("/dev/null"); }, kNotRegular},
        // The smallest image whose stamped length no longer fits 32 bits.
        FailureCase{"TooLargeByOne", [](const TempDir &d) { return sparseFile(d, 2147483628LL); },
                    kTooLarge},
        // 4 GiB + 3 would pass for a 3-byte image if the size were cut to 32 bits.
        FailureCase{"TooLargeBeyond4GiB",
                    [](const TempDir &d) { return sparseFile(d, 4294967299LL); }, kTooLarge},
        // Kernel files whose content disagrees with the size their metadata gives.
        FailureCase{"ContentLongerThanSize",
                    [](const TempDir &) { return existing("/proc/version"); }, kChanged},
        FailureCase{
            "ContentShorterThanSize",
            [](const TempDir &) { return existing("/sys/kernel/mm/transparent_hugepage/enabled"); },
            kChanged}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

std::string headerLines(long long size, const char *checksum) {
    std::string all = stampedOutput(size, checksum);
    return all.substr(0, all.find("\nSuccessful"));
}

// A file size limit lets the write of the header stop short (the first write
// ends at the limit, the next one fails) or fail at once; either way the
// tool reports it and cuts the file back to the image.
TEST_F(FwstampTest, ShortWriteRestoresTheImage) {
    std::string path = dir / "image.bin";
    const std::string image = pattern(1000);
    for (rlim_t limit : {rlim_t(1000), rlim_t(1010), rlim_t(1019)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        writeFile(path, image);
        Result r;
        {
            FileSizeLimit limited(limit);
            r = fwstamp({path});
        }
        EXPECT_EQ(r.output,
                  headerLines(1000, "051ba805") + "Cannot write input file: File too large\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_file(path) == image) << "image not restored";
    }
}

// The path's type decides before any open: a FIFO, or a device whose open
// has side effects, is never opened, not even through a symbolic link.
TEST_F(FwstampTest, NeverOpensAFifo) {
    std::string fifo = dir / "fifo", link = dir / "link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    Watch opens(fifo, IN_OPEN);
    for (const std::string &path : {fifo, link}) {
        SCOPED_TRACE(path);
        Result r = fwstamp({path});
        EXPECT_EQ(r.output, "file size = 0\n" + std::string(kNotRegular) + "\n");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(opens.arrived(0)) << "the FIFO was opened";
}

// A stamp whose output can't be written still stamps, and says so by its
// exit status; a build step that retries on failure would stamp twice.
TEST_F(FwstampTest, ClosedOutputPipeStillSucceeds) {
    std::string path = dir / "image.bin";
    writeFile(path, "abc");
    EXPECT_EQ(runWithClosedOutput({FWSTAMP_BINARY, path}), 0);
    EXPECT_TRUE(read_file(path) == "abc" + header("ca6598d0"));
}

// Runs fwstamp with its standard output a full pipe. The tool writes its
// output, which it buffers, first when it has read the image and before it
// writes the header, and stays there until the pipe is drained: once it has
// closed the image, `meanwhile` changes the file, deterministically between
// the read and the write.
Result stampWithChangeAfterReading(const std::string &path,
                                   const std::function<void()> &meanwhile) {
    Watch closed(path, IN_CLOSE_NOWRITE);
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    int flags = fcntl(p[1], F_GETFL);
    fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    size_t filled = 0;
    while (write(p[1], "#", 1) == 1)
        ++filled;
    fcntl(p[1], F_SETFL, flags);

    pid_t pid = spawnWithOutput({FWSTAMP_BINARY, path}, p[1]);
    close(p[1]);
    EXPECT_GT(pid, 0);
    bool paused = closed.arrived(120 * 1000);
    EXPECT_TRUE(paused) << "fwstamp did not read the image";
    if (paused)
        meanwhile();
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(p[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    close(p[0]);
    int status = pid > 0 ? exitStatus(pid) : -1;
    return {output.substr(std::min(filled, output.size())), status};
}

struct ChangeCase {
    const char *name;
    // Changes the image at the path, which holds pattern(1000); gives what
    // the path must hold afterwards.
    std::function<std::string(const std::string &path, const TempDir &dir)> change;
    const char *message;
};

class ChangedAfterReading : public FwstampTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedAfterReading, FailsAndWritesNothing) {
    std::string path = dir / "image.bin", original = dir / "original.bin";
    const std::string image = pattern(1000);
    writeFile(path, image);
    // Another name for the file that is read, whatever happens to the path.
    ASSERT_EQ(link(path.c_str(), original.c_str()), 0);
    // An image written a while ago: a change made now moves its times on
    // even on a coarse clock, as fwstamp(1) says.
    struct timespec earlier[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), earlier, 0), 0);

    std::string expected;
    Result r = stampWithChangeAfterReading(path, [&] { expected = GetParam().change(path, dir); });
    EXPECT_EQ(r.output, headerLines(1000, "051ba805") + GetParam().message + "\n");
    EXPECT_EQ(r.status, 1);
    if (expected.empty())
        EXPECT_FALSE(Snapshot(path).exists) << "a file was created in the image's place";
    else
        EXPECT_TRUE(read_file(path) == expected) << "the path was written";
    // The file that was read holds the image, or the change made to it.
    struct stat now, read_one;
    bool same = stat(path.c_str(), &now) == 0 && stat(original.c_str(), &read_one) == 0 &&
                now.st_ino == read_one.st_ino;
    EXPECT_TRUE(read_file(original) == (same ? expected : image))
        << "the file that was read was written";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedAfterReading,
    ::testing::Values(
        // Another build step renames a new image over the path.
        ChangeCase{"Replaced",
                   [](const std::string &path, const TempDir &d) {
                       std::string other = pattern(5000).substr(7);
                       writeFile(d / "new.bin", other);
                       rename((d / "new.bin").c_str(), path.c_str());
                       return other;
                   },
                   kGone},
        // Another step appends to the image.
        ChangeCase{"Grown",
                   [](const std::string &path, const TempDir &) {
                       std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
                       return pattern(1000) + "appended";
                   },
                   kChanged},
        // Another step rewrites bytes of the image in
        // place, keeping its size: its times move on.
        ChangeCase{"RewrittenInPlace",
                   [](const std::string &path, const TempDir &) {
                       std::string changed = pattern(1000);
                       changed.replace(100, 8, "CHANGED!");
                       std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
                       f.seekp(100);
                       f << "CHANGED!";
                       return changed;
                   },
                   kRewritten},
        ChangeCase{"Shrunk",
                   [](const std::string &path, const TempDir &) {
                       EXPECT_EQ(truncate(path.c_str(), 100), 0);
                       return pattern(100);
                   },
                   kChanged},
        // The image moved away: nothing may be created in its place.
        ChangeCase{"Removed",
                   [](const std::string &path, const TempDir &) {
                       unlink(path.c_str());
                       return std::string();
                   },
                   kGone}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) { return info.param.name; });

// The same pause with nothing changed stamps as usual, so the failures above
// come from the change and not from the pause.
TEST_F(FwstampTest, PauseAfterReadingAloneStamps) {
    std::string path = dir / "image.bin";
    writeFile(path, pattern(1000));
    Result r = stampWithChangeAfterReading(path, [] {});
    EXPECT_EQ(r.output, stampedOutput(1000, "051ba805"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(path) == pattern(1000) + header("051ba805"));
}

// What a run under ptrace found out.
struct Traced {
    Result result;
    bool traced; // false: ptrace is not permitted here
};

// Whether descriptor `fd` of process `pid` is the file `file`.
bool isFile(pid_t pid, unsigned long long fd, const struct stat &file) {
    struct stat st;
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return stat(link.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// Runs fwstamp under ptrace and stops it at the write of the header (a
// write of 20 bytes to the image): `before` runs when the call is entered,
// `after` once it has returned. fwstamp stands still meanwhile, so another
// writer gets in at exactly that moment, every time.
Traced stampWithWriteHooks(const std::string &path, const std::string &output,
                           const std::function<void()> &before,
                           const std::function<void()> &after) {
    struct stat image;
    EXPECT_EQ(stat(path.c_str(), &image), 0);
    // A leak check under ptrace can't attach to its own process; it has
    // nothing to do with what is tested here.
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            environment.push_back(*e);
    const char *asan = getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    std::vector<char *> envp;
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char binary[] = FWSTAMP_BINARY;
    std::string argument = path;
    char *argv[] = {binary, argument.data(), nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(127);
        raise(SIGSTOP);
        execve(binary, argv, envp.data());
        _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSTOPPED(status)) {
        return {{"", -1}, false};
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    bool inHeaderWrite = false;
    int deliver = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // The trap after execve is ptrace's own; anything else is for
            // fwstamp.
            deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info = {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_write &&
            info.entry.args[2] == 20 && isFile(pid, info.entry.args[0], image)) {
            inHeaderWrite = true;
            before();
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inHeaderWrite) {
            inHeaderWrite = false;
            after();
        }
    }
    int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {{read_file(output), exit}, true};
}

void append(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

struct WriteRaceCase {
    const char *name;
    // Change the image at the path, which holds pattern(1000), when the
    // header's write is entered and once it has returned.
    std::function<void(const std::string &path, const TempDir &dir)> before, after;
    // What the path holds afterwards; the header's checksum is that of
    // pattern(1000).
    std::function<std::string(const std::string &header)> expected;
    bool stamped; // fwstamp succeeds
};

class ChangedWhileWriting : public FwstampTest,
                            public ::testing::WithParamInterface<WriteRaceCase> {};

// fwstamp never exits 0 unless the header sits at offset N of the file that
// it read and ends it. When another writer gets in, the file is left as the
// two made it.
TEST_P(ChangedWhileWriting, FailsUnlessTheHeaderEndsTheImage) {
    if (!emulator_prefix().empty())
        GTEST_SKIP() << "ptrace does not work under the emulator";
    const WriteRaceCase &c = GetParam();
    std::string path = dir / "image.bin";
    writeFile(path, pattern(1000));
    Traced t = stampWithWriteHooks(
        path, dir / "output", [&] { c.before(path, dir); }, [&] { c.after(path, dir); });
    if (!t.traced)
        GTEST_SKIP() << "ptrace is not permitted here";
    if (c.stamped) {
        EXPECT_EQ(t.result.output, stampedOutput(1000, "051ba805"));
        EXPECT_EQ(t.result.status, 0);
    } else {
        EXPECT_EQ(t.result.output, headerLines(1000, "051ba805") +
                                       "Input file changed while the header was written\n");
        EXPECT_EQ(t.result.status, 1);
    }
    EXPECT_TRUE(read_file(path) == c.expected(header("051ba805"))) << "the path holds another file";
}

const auto kNoChange = [](const std::string &, const TempDir &) {};

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedWhileWriting,
    ::testing::Values(
        // The hooks alone change nothing.
        WriteRaceCase{"Nothing", kNoChange, kNoChange,
                      [](const std::string &h) { return pattern(1000) + h; }, true},
        // Another step appends just before the header lands: the header
        // would cover the image and those bytes too, but holds the
        // image's checksum.
        WriteRaceCase{"AppendedBefore",
                      [](const std::string &path, const TempDir &) { append(path, "raced"); },
                      kNoChange, [](const std::string &h) { return pattern(1000) + "raced" + h; },
                      false},
        // ... or just after it: the header is no longer at the end.
        WriteRaceCase{"AppendedAfter", kNoChange,
                      [](const std::string &path, const TempDir &) { append(path, "raced"); },
                      [](const std::string &h) { return pattern(1000) + h + "raced"; }, false},
        // Another step renames a new image over the path: the stamped file
        // is no longer there.
        WriteRaceCase{"ReplacedAfter", kNoChange,
                      [](const std::string &path, const TempDir &d) {
                          writeFile(d / "new.bin", "new image");
                          rename((d / "new.bin").c_str(), path.c_str());
                      },
                      [](const std::string &) { return std::string("new image"); }, false}),
    [](const ::testing::TestParamInfo<WriteRaceCase> &info) { return info.param.name; });

// A small tmpfs, mounted in a mount namespace of our own, filled up so that
// the header no longer fits.
class FullDisk : public FwstampTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
        mountpoint = dir / "disk";
        mkdir(mountpoint.c_str(), 0755);
        if (mount("fwstamp-test", mountpoint.c_str(), "tmpfs", 0, "size=128k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted)
            umount2(mountpoint.c_str(), MNT_DETACH);
    }
    // Takes every free block of the file system.
    void fill() {
        int fd = open((mountpoint + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        ssize_t n;
        while ((n = write(fd, block.data(), 1)) > 0) {
        }
        close(fd);
    }
    std::string mountpoint;
    bool mounted = false;
};

TEST_F(FullDisk, FailedWriteRestoresTheImage) {
    // Ten bytes of the header still fit the image's last page, the rest
    // needs a page that the full file system no longer has.
    std::string path = mountpoint + "/image.bin";
    const std::string image = pattern(16 * 4096 - 10);
    writeFile(path, image);
    fill();

    Result r = fwstamp({path});
    EXPECT_EQ(r.output, headerLines(16 * 4096 - 10, "a003b2fe") +
                            "Cannot write input file: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(path) == image) << "image not restored";
}

} // namespace
