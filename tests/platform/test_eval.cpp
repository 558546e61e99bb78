// SPDX-License-Identifier: MIT
// The command runner and the file reader.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/host/host.h"
#include "platform/shutils.h"

namespace {

// _eval with an argument vector written as a list.
int eval(std::vector<std::string> args, const char *path, int timeout = 0, int *ppid = nullptr) {
    // args is taken by value, so each string's non-const data() is writable and stays alive until
    // _eval returns; for {"sh", "-c", "exit 3"} the vector holds three pointers.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // A null pointer ends the vector, the form an exec-style argument list takes.
    argv.push_back(nullptr);
    // The result is passed through untouched: a wait status, -1 when the command can't start or
    // its target can't be opened, or 0 when ppid is given.
    return _eval(argv.data(), path, timeout, ppid);
}

// Each test gets its own TempDir, created before the test and removed with its contents
// afterwards.
class EvalTest : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(EvalTest, ReturnsOnlyAfterTheCommandHasEnded) {
    std::string done = dir / "done";
    // The sleep comes before the write, so if eval returned before the shell ended, the file would
    // still be missing at the check below.
    int status = eval({"sh", "-c", "sleep 0.3; echo finished > " + done}, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(done), "finished\n");
}

TEST_F(EvalTest, GivesTheWaitStatus) {
    int status = eval({"sh", "-c", "exit 3"}, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    // The shell sends SIGTERM to itself, so the status must report a signal rather than an exit
    // code.
    status = eval({"sh", "-c", "kill -TERM $$"}, nullptr);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(EvalTest, ProgramThatCannotStartGivesMinusOne) {
    // Three ways to fail: a name not found on the search, an absolute path that doesn't exist, and
    // a file written without any execute bit.
    EXPECT_EQ(eval({"no-such-program-anywhere"}, nullptr), -1);
    EXPECT_EQ(eval({dir / "missing"}, nullptr), -1);
    write_file(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_EQ(eval({dir / "not-executable"}, nullptr), -1);
    // A null argument vector is refused with -1 too.
    EXPECT_EQ(_eval(nullptr, nullptr, 0, nullptr), -1);
}

struct TargetCase {
    const char *name;
    // Only the first "FILE" is replaced, so ">>FILE" becomes ">>" followed by the target's full
    // path.
    std::string path; // "FILE" stands for the target file
    const char *console;
    std::string before;
    std::string after;
};

class EvalTargetTest : public EvalTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(EvalTargetTest, OutputAndErrorsGoToTheTarget) {
    const TargetCase &c = GetParam();
    std::string file = dir / "target";
    write_file(file, c.before);
    std::string path = c.path;
    // The search starts at 0, so the placeholder may sit after a one- or two-character prefix.
    if (size_t at = path.find("FILE"); at != std::string::npos)
        path.replace(at, 4, file);
    // A non-null console makes KEEPERD_CONSOLE name the target file, so the ">/dev/console" case
    // is expected to append there; null removes the setting for the other cases.
    ScopedEnv console("KEEPERD_CONSOLE", c.console ? file.c_str() : nullptr);

    // Writing to both streams checks that standard error follows standard output into the target.
    int status = eval({"sh", "-c", "echo out; echo err >&2"}, path.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(file), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, EvalTargetTest,
    ::testing::Values(TargetCase{"Truncate", ">FILE", nullptr, "old\n", "out\nerr\n"},
                      TargetCase{"Append", ">>FILE", nullptr, "old\n", "old\nout\nerr\n"},
                      TargetCase{"Console", ">/dev/console", "set", "old\n", "old\nout\nerr\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EvalTest, TargetThatCannotBeOpenedGivesMinusOne) {
    std::string ran = dir / "ran";
    std::vector<std::string> touch = {"sh", "-c", "echo > " + ran};
    // The three refusals are a parent directory that doesn't exist, a path with no ">" prefix, and
    // a directory.
    EXPECT_EQ(eval(touch, (">" + dir / "missing/file").c_str()), -1);
    EXPECT_EQ(eval(touch, (dir / "no-redirection").c_str()), -1);
    EXPECT_EQ(eval(touch, (">" + dir.path()).c_str()), -1) << "a directory";
    // Nothing creates "ran" unless the shell ran, so it must still be missing.
    EXPECT_EQ(read_file(ran), "<missing>") << "the command must not run";
}

// Our standard output goes to `path` while `body` runs.
template <typename F> void with_stdout_to(const std::string &path, F body) {
    // Flushing first sends anything already buffered to the old output rather than into the file.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    // O_CLOEXEC applies only to fd; the copy that dup2 makes on descriptor 1 doesn't carry it, so
    // commands started in body inherit the redirected output.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // In this void function, a failing ASSERT returns before body runs and before standard output
    // is touched.
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    body();
    // The second flush writes body's buffered output into the file before descriptor 1 is put
    // back.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

TEST_F(EvalTest, WithoutAConsoleTheCommandStillRunsOnOurOutput) {
    // The console setting points into a directory that doesn't exist, so it can't be opened; both
    // streams of the command are then expected on our output, and exit code 5 is expected to come
    // back unchanged.
    ScopedEnv console("KEEPERD_CONSOLE", dir / "missing/console");
    int status = -1;
    with_stdout_to(dir / "ours", [&] {
        status = eval({"sh", "-c", "echo out; echo err >&2; exit 5"}, ">/dev/console");
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    EXPECT_EQ(read_file(dir / "ours"), "out\nerr\n");
}

// Opening a target never waits: a FIFO without a reader is refused at once,
// one with a reader gets the output.
TEST_F(EvalTest, FifoTargetIsRefusedWithoutWaiting) {
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // With a reader or without one: a FIFO is neither a device nor a file.
    for (bool with_reader : {false, true}) {
        // A nonblocking open of the read end succeeds without a writer, so the FIFO gets a reader
        // without the test blocking.
        int reader = with_reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        for (const char *prefix : {">", ">>"}) {
            SCOPED_TRACE(std::string(prefix) + (with_reader ? " with a reader" : ""));
            errno = 0;
            EXPECT_EQ(eval({"echo", "lost"}, (prefix + fifo).c_str()), -1);
            // EINVAL is expected for both prefixes, with a reader and without one.
            EXPECT_EQ(errno, EINVAL);
        }
        if (reader >= 0) {
            char buffer[64];
            // After the refusal the FIFO has no writer, so read gives 0 (end of file) or -1 with
            // EAGAIN; either one shows that no bytes arrived.
            EXPECT_LE(read(reader, buffer, sizeof buffer), 0) << "nothing written";
            close(reader);
        }
    }
    // Here the console setting names the FIFO, and the expected fallback is our own output, as
    // with a missing console.
    ScopedEnv console("KEEPERD_CONSOLE", fifo);
    int status = -1;
    with_stdout_to(dir / "ours", [&] { status = eval({"echo", "here"}, ">/dev/console"); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(dir / "ours"), "here\n") << "a console that isn't one: our output";
}

// Whatever signal state the caller has, the wait gives the command's real
// status and the command starts with default signals.
TEST_F(EvalTest, InheritedSignalStateChangesNothing) {
    struct sigaction ignore, old_chld, old_term;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGCHLD set to SIG_IGN lets the kernel reap children itself, so a wait could find no status
    // unless _eval changes that while it waits.
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old_chld), 0);
    // An ignored disposition and a blocked mask both survive exec, so the self-sent SIGTERM below
    // only kills the shell if the child resets them.
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_term), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old_mask), 0);

    // Four paths: no timeout, a timeout that isn't reached, a timeout that ends a 30-second sleep,
    // and a shell that kills itself before a long timeout.
    int plain = eval({"sh", "-c", "exit 3"}, nullptr);
    int timed = eval({"sh", "-c", "exit 3"}, nullptr, 5);
    int killed = eval({"sleep", "30"}, nullptr, 1);
    int terminated = eval({"sh", "-c", "kill -TERM $$; sleep 5"}, nullptr, 20);

    // Everything is restored before the checks, so a failing EXPECT doesn't leave the process
    // ignoring SIGTERM or SIGCHLD.
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);
    EXPECT_TRUE(WIFEXITED(plain) && WEXITSTATUS(plain) == 3) << plain;
    EXPECT_TRUE(WIFEXITED(timed) && WEXITSTATUS(timed) == 3) << timed;
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    EXPECT_TRUE(WIFSIGNALED(terminated) && WTERMSIG(terminated) == SIGTERM) << terminated;
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the caller's disposition is given back";
}

TEST_F(EvalTest, WithoutPathTheSystemDirectoriesAreSearched) {
    // nologin lives in /usr/sbin (or /sbin) only, and just says no.
    if (access("/usr/sbin/nologin", X_OK) != 0 && access("/sbin/nologin", X_OK) != 0)
        GTEST_SKIP() << "no nologin in /sbin or /usr/sbin";
    // With PATH removed, nologin can only be found in the system directories; it exits with 1 and
    // prints a message into "said".
    ScopedEnv path("PATH", nullptr);
    int status = eval({"nologin"}, (">" + dir / "said").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(dir / "said"), "");
}

TEST_F(EvalTest, BufferedLinesStayInOrderAroundTheCommand) {
    // On hosts where fork_works returns false, the test skips instead of hanging.
    if (!fork_works())
        GTEST_SKIP() << kForkBroken;
    std::string log = dir / "log";
    // Flushing before fork keeps the parent's buffered output from being written a second time by
    // the child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen(log.c_str(), "w", stdout) == nullptr)
            _exit(1);
        static char buffer[4096];
        // Full buffering holds "one" in memory while echo runs, so the order "one, two, three"
        // holds only if the buffer is written out before the command starts.
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        printf("one\n");
        eval({"echo", "two"}, nullptr);
        printf("three\n");
        fflush(stdout);
        // _exit leaves out the test framework's exit handlers and a second flush in the child.
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(read_file(log), "one\ntwo\nthree\n");
}

TEST_F(EvalTest, TimeoutKillsTheCommand) {
    // A timeout of 1 ends a 30-second sleep, and the status must show SIGKILL.
    int status = eval({"sleep", "30"}, nullptr, 1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // A command that finishes long before its timeout keeps its own exit code, here 4.
    status = eval({"sh", "-c", "exit 4"}, nullptr, 30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

TEST_F(EvalTest, PidPlaceReturnsAtOnce) {
    std::string late = dir / "late";
    int pid = 0;
    // With a place for the pid, eval returns 0 without waiting, and reaping the child falls to the
    // caller.
    EXPECT_EQ(eval({"sh", "-c", "sleep 0.5; echo late > " + late}, nullptr, 0, &pid), 0);
    ASSERT_GT(pid, 0);
    // The file is still missing because the command is still in its half-second sleep.
    EXPECT_EQ(read_file(late), "<missing>");
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(read_file(late), "late\n");
}

// Descriptors of ours that are open without close-on-exec, as the tests may
// inherit some from whoever started them.
std::vector<int> inherited_fds() {
    std::vector<int> fds;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        // Entry names under /proc/self/fd are the descriptor numbers, e.g. "3".
        int fd = std::stoi(entry.path().filename().string());
        int flags = fcntl(fd, F_GETFD);
        // Descriptors 0 to 2 and those fcntl can't read are left out; the rest are the only higher
        // descriptors the command may show.
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC))
            fds.push_back(fd);
    }
    return fds;
}

TEST_F(EvalTest, CommandSeesNoDescriptorOfOursBeyondItsOutput) {
    std::string listing = dir / "fds";
    std::vector<int> allowed = inherited_fds();
    // ls lists its own descriptors as lines of the form "... N -> target".
    ASSERT_EQ(eval({"ls", "-l", "/proc/self/fd"}, (">" + listing).c_str()), 0);

    std::istringstream lines(read_file(listing));
    int to_listing = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        std::string target = line.substr(arrow + 4);
        // The number is the word ending just before the arrow: in "... 64 Jan 1 1 -> /x" the
        // search for a space starts left of " -> " and finds the "1".
        int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
        SCOPED_TRACE(line);
        if (target == listing) {
            // The listing file may appear only on descriptors 1 and 2, and the count below
            // requires it on both.
            EXPECT_TRUE(fd == 1 || fd == 2);
            ++to_listing;
        } else if (fd > 2 && target.find("/proc/") == std::string::npos) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), fd), allowed.end());
        }
    }
    EXPECT_EQ(to_listing, 2);
}

struct FileCase {
    const char *name;
    std::string content; // empty with `exists` false: no file
    bool exists;
};

class File2strTest : public EvalTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(File2strTest, GivesTheWholeContent) {
    const FileCase &c = GetParam();
    std::string path = dir / "file";
    if (c.exists)
        write_file(path, c.content);
    char *text = file2str(path.c_str());
    if (!c.exists) {
        EXPECT_EQ(text, nullptr);
        return;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.content);
    free(text);
}

INSTANTIATE_TEST_SUITE_P(
    Files, File2strTest,
    ::testing::Values(FileCase{"Text", "1234\n", true}, FileCase{"Empty", "", true},
                      FileCase{"Large", std::string(200000, 'z') + "end", true},
                      FileCase{"Missing", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EvalTest, File2strReadsProcFilesAndRefusesDirectories) {
    struct stat st;
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    // A size of 0 means the reader can't size its buffer from stat and must read until end of
    // file.
    ASSERT_EQ(st.st_size, 0) << "a /proc file reports no size";
    char *status = file2str("/proc/self/status");
    ASSERT_NE(status, nullptr);
    std::string text(status);
    free(status);
    EXPECT_EQ(text.rfind("Name:", 0), 0u) << text;
    EXPECT_NE(text.find("\nPid:"), std::string::npos);
    EXPECT_GT(text.size(), 256u) << "longer than the first buffer";

    // A directory gives null.
    EXPECT_EQ(file2str(dir.path().c_str()), nullptr);
}

TEST_F(EvalTest, File2strStopsAtItsBoundAndReadsOnlyFiles) {
    // A file of exactly FILE2STR_LIMIT bytes is read whole; one byte more gives null and EFBIG.
    write_file(dir / "limit", std::string(FILE2STR_LIMIT, 'l'));
    char *text = file2str((dir / "limit").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), static_cast<size_t>(FILE2STR_LIMIT));
    free(text);

    write_file(dir / "over", std::string(FILE2STR_LIMIT + 1, 'o'));
    errno = 0;
    EXPECT_EQ(file2str((dir / "over").c_str()), nullptr);
    EXPECT_EQ(errno, EFBIG);

    // A FIFO (here with a writer that never writes, which would block a
    // read for ever) or a device is refused without being read.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader is opened first because a nonblocking write-only open of a FIFO fails with ENXIO
    // when no reader is open.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // /dev/zero never reaches end of file, so it is checked alongside the FIFO.
    for (std::string path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(file2str(path.c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    close(writer);
    close(reader);
}

} // namespace
