// SPDX-License-Identifier: MIT
// keeperd --check only looks. On the full board, with a committed copy
// whose folder a commit would make and the output, pid file and status
// record that keeperd would make at start: every entry of the board is as
// it was (content, mode, owner, times), processes of the names keeperd
// signals got no signal, the stand-ins it must never run left no note, and
// strace shows keeperd (and the keeperd-check it becomes) making no system
// call that writes, makes, removes, locks or signals.

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "files.h"
#include "process.h"

namespace {

using board::Board;

// ---------------------------------------------------------------------------
// What every entry under a few folders is: type and mode, owner, size,
// times and, for a file, its content.

std::map<std::string, std::string> *taking;
std::string skipped;

int take_entry(const char *path, const struct stat *st, int, struct FTW *) {
    if (path == skipped)
        return FTW_SKIP_SUBTREE;
    std::ostringstream entry;
    entry << std::oct << st->st_mode << std::dec << " " << st->st_uid << ":" << st->st_gid << " "
          << st->st_size << " " << st->st_mtim.tv_sec << "." << st->st_mtim.tv_nsec << " "
          << st->st_ctim.tv_sec << "." << st->st_ctim.tv_nsec;
    if (S_ISREG(st->st_mode))
        entry << " [" << support::read_file(path) << "]";
    (*taking)[path] = entry.str();
    return FTW_CONTINUE;
}

// sysfs, mounted in the board, is the kernel's, and changes by itself.
std::map<std::string, std::string> snapshot(const Board &board) {
    std::map<std::string, std::string> entries;
    taking = &entries;
    skipped = board.dir() + "/sys";
    for (const std::string &root : {board.dir(), std::string("/tmp"), std::string("/proc/bus")})
        nftw(root.c_str(), take_entry, 16, FTW_PHYS | FTW_ACTIONRETVAL);
    return entries;
}

std::string differences(const std::map<std::string, std::string> &before,
                        const std::map<std::string, std::string> &after) {
    std::string out;
    for (const auto &entry : before) {
        auto now = after.find(entry.first);
        if (now == after.end())
            out += "gone: " + entry.first + "\n";
        else if (now->second != entry.second)
            out += "changed: " + entry.first + ": " + entry.second + " -> " + now->second + "\n";
    }
    for (const auto &entry : after)
        if (before.count(entry.first) == 0)
            out += "made: " + entry.first + "\n";
    return out;
}

// ---------------------------------------------------------------------------
// A process under a name that keeperd signals, which counts the signals it
// gets: every catchable one is blocked and taken with sigwaitinfo, and
// reported as a byte on a pipe.

class SignalCounter {
  public:
    explicit SignalCounter(const char *name) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_NAME, name);
            for (;;) {
                siginfo_t info;
                if (sigwaitinfo(&all, &info) > 0) {
                    char byte = static_cast<char>(info.si_signo);
                    if (write(ends[1], &byte, 1) != 1)
                        _exit(1);
                }
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(ends[1]);
        read_end_ = ends[0];
    }
    ~SignalCounter() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_end_ >= 0)
            close(read_end_);
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The signals it got so far.
    int count() const {
        int flags = fcntl(read_end_, F_GETFL);
        fcntl(read_end_, F_SETFL, flags | O_NONBLOCK);
        int n = 0;
        char byte;
        while (read(read_end_, &byte, 1) == 1)
            ++n;
        return n;
    }

  private:
    pid_t pid_ = -1;
    int read_end_ = -1;
};

// ---------------------------------------------------------------------------
// The system calls of a traced program (strace -f) that change something,
// made by its own process, not by the commands it starts: writes other
// than to standard output and error, opens for writing or making, anything
// that makes, removes, renames, changes or locks an entry, and signals.

const char *const kChanging[] = {
    "unlink",
    "unlinkat",
    "rename",
    "renameat",
    "renameat2",
    "mkdir",
    "mkdirat",
    "rmdir",
    "link",
    "linkat",
    "symlink",
    "symlinkat",
    "mknod",
    "mknodat",
    "chmod",
    "fchmod",
    "fchmodat",
    "chown",
    "fchown",
    "fchownat",
    "lchown",
    "truncate",
    "ftruncate",
    "utimensat",
    "utimes",
    "futimesat",
    "creat",
    "flock",
    "kill",
    "tkill",
    "tgkill",
    "pidfd_send_signal",
    "rt_sigqueueinfo",
    "mount",
    "umount2",
    "setxattr",
    "fsetxattr",
    "sendto",
    "sendmsg",
};

std::string changing_calls(const std::string &trace) {
    std::stringstream in(trace);
    std::string line, out, main_pid;
    while (std::getline(in, line)) {
        std::string pid = line.substr(0, line.find(' '));
        if (main_pid.empty())
            main_pid = pid;
        // strace pads the pid to a width of its own.
        size_t start = line.find_first_not_of(' ', pid.size());
        std::string call = start == std::string::npos ? "" : line.substr(start);
        if (pid != main_pid || call.rfind("<...", 0) == 0 || call.rfind("+++", 0) == 0 ||
            call.rfind("---", 0) == 0)
            continue;
        std::string name = call.substr(0, call.find('('));
        std::string args = call.substr(name.size());
        bool changes = false;
        for (const char *changing : kChanging)
            changes = changes || name == changing;
        if (name == "open" || name == "openat" || name == "openat2")
            for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
                changes = changes || args.find(flag) != std::string::npos;
        if (name == "write" || name == "writev" || name == "pwrite64" || name == "pwritev" ||
            name == "pwritev2")
            changes = args.rfind("(1,", 0) != 0 && args.rfind("(2,", 0) != 0;
        if (name == "fcntl" || name == "fcntl64")
            changes = args.find("F_SETLK") != std::string::npos ||
                      args.find("F_OFD_SETLK") != std::string::npos;
        if (changes)
            out += call + "\n";
    }
    return out;
}

class Traced {
  public:
    Traced() {
        char pattern[] = "/var/tmp/keeperd-trace-XXXXXX";
        if (mkdtemp(pattern))
            dir_ = pattern;
        support::RunResult found =
            support::run({"sh", "-c", "command -v strace"}, support::Child::Program::kSystem);
        strace_ = found.out.substr(0, found.out.find('\n'));
    }
    ~Traced() {
        if (!dir_.empty())
            (void)system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string &dir() const { return dir_; }
    // The command line that traces a program; by its path, as the board's
    // PATH has no strace.
    // LeakSanitizer can't work under ptrace and would end a sanitized
    // program at its exit: it is left out there.
    std::vector<std::string> strace() const {
        const char *options = getenv("ASAN_OPTIONS");
        return {"/usr/bin/env",
                std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0",
                strace_,
                "-f",
                "-qq",
                "-s",
                "64",
                "-o",
                dir_ + "/trace"};
    }
    std::string trace() const { return support::read_file(dir_ + "/trace"); }

  private:
    std::string dir_;
    std::string strace_;
};

bool have_strace() {
    return system("command -v strace >/dev/null") == 0;
}

// ---------------------------------------------------------------------------

TEST(BoardUntouched, CheckWritesMakesAndSignalsNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the board is made of namespaces, mounts and interfaces";
    if (!have_strace())
        GTEST_SKIP() << "needs strace";
    Board &board = Board::get();
    ASSERT_EQ(board.failure(), "");
    Traced traced;
    ASSERT_NE(traced.dir(), "");
    SignalCounter mdnspr("mdnspr"), dnsmasq("dnsmasq"), udhcpc("udhcpc"), vx_ipv6d("vx_ipv6d");

    std::map<std::string, std::string> before = snapshot(board);
    support::RunResult result =
        board.check({"NVRAM_COMMIT_FILE=$D/flash/new/nvram"}, traced.strace());
    std::map<std::string, std::string> after = snapshot(board);

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("NVRAM_COMMIT_FILE: " + board.dir() +
                              "/flash/new/nvram, its folder "
                              "made by a commit"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(differences(before, after), "");
    for (const SignalCounter *counter : {&mdnspr, &dnsmasq, &udhcpc, &vx_ipv6d}) {
        EXPECT_TRUE(counter->running());
        EXPECT_EQ(counter->count(), 0);
    }
    std::string trace = traced.trace();
    ASSERT_NE(trace.find("execve("), std::string::npos) << trace;
    // keeperd became keeperd-check, which ran ps through the shell.
    EXPECT_NE(trace.find("keeperd-check"), std::string::npos);
    EXPECT_EQ(changing_calls(trace), "");
}

// The trace is read right: a program that writes, makes or signals in its
// own process is caught.
TEST(BoardUntouched, TraceShowsAWriter) {
    if (!have_strace())
        GTEST_SKIP() << "needs strace";
    Traced traced;
    ASSERT_NE(traced.dir(), "");
    const std::string dir = traced.dir();
    struct Writer {
        std::vector<std::string> argv;
        const char *call; // one of the calls it makes
    };
    const Writer writers[] = {
        {{"env", "NVRAM_FILE=" + dir + "/nvram", "NVRAM_COMMIT_FILE=" + dir + "/committed",
          NVRAM_BINARY, "set", "name=value"},
         "linkat("},
        {{"sh", "-c", "echo x >" + dir + "/file"}, "O_CREAT"},
        {{"sh", "-c", "kill -0 $$"}, "kill("},
        {{"sh", "-c", "exec mkdir " + dir + "/d"}, "mkdir"},
    };
    for (const Writer &writer : writers) {
        std::vector<std::string> argv = traced.strace();
        argv.insert(argv.end(), writer.argv.begin(), writer.argv.end());
        support::RunResult result = support::run(argv, support::Child::Program::kSystem, 60);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(changing_calls(traced.trace()).find(writer.call), std::string::npos)
            << writer.argv.back() << "\n"
            << traced.trace();
    }
}

} // namespace
