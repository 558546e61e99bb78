// SPDX-License-Identifier: MIT
// The daemon started with signals ignored and blocked, as nohup, a shell's
// background job or a careless parent leave them: it puts back only what
// would break it, keeps what its starter chose to ignore, survives a console
// that went away, and starts its commands with every signal at its default.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"

namespace {

using namespace support;

// The hexadecimal signal set of a "Sig...:" line of /proc/PID/status.
std::string signal_set(pid_t pid, const std::string &field) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return "<none>";
    at = status.find_first_not_of(" \t", at + field.size() + 2);
    return status.substr(at, status.find('\n', at) - at);
}

bool in_set(const std::string &set, int signal) {
    return (std::stoull(set, nullptr, 16) >> (signal - 1)) & 1;
}

// Whatever the reading end of a pipe holds now.
std::string drain(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(InheritedSignalsTest, OnlyWhatBreaksTheDaemonIsReset) {
    TempDir dir;
    // Every cycle's USB pipeline runs this `cat`, which also notes the signal
    // state the commands start with. It reads its own status with builtins
    // only: dash starts a program with every signal blocked until the child
    // has run exec, so a program reading the shell's status could catch
    // the shell's mask in that moment.
    write_script(dir / "cat",
                 "echo cycle >> '" + (dir / "cycles") +
                     "'\nwhile read -r field value; do\n"
                     "    case $field in SigIgn: | SigBlk:) echo \"$field\t$value\" ;; esac\n"
                     "done < /proc/$$/status > '" +
                     (dir / "command-signals") + "'\n");
    std::vector<std::string> env = {
        "PATH=" + dir.path() + ":" + getenv("PATH"), "NVRAM_FILE=" + (dir / "nvram"),
        "NVRAM_COMMIT_FILE=" + (dir / "nvram.commit"), "KEEPERD_LED_DIR=" + dir.path(),
        "KEEPERD_CONSOLE=" + (dir / "console")};
    // The daemon's output is a pipe whose reader the test can take away.
    std::string console = dir / "output";
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
    int reader = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    // The test's own state is what the daemon inherits through the spawn.
    struct sigaction ignore, old_chld, old_hup, old_int;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &old_chld);
    sigaction(SIGHUP, &ignore, &old_hup);
    sigaction(SIGINT, &ignore, &old_int);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    Child daemon = Child::start({KEEPERD_BINARY, "600"}, env, console);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);

    ASSERT_TRUE(eventually([&] { return in_sleep(daemon.pid()); })) << drain(reader);
    if (emulator_prefix().empty()) {
        // Under an emulator these are the emulator's own.
        EXPECT_EQ(signal_set(daemon.pid(), "SigBlk"), "0000000000000000");
        std::string ignored = signal_set(daemon.pid(), "SigIgn");
        EXPECT_TRUE(in_set(ignored, SIGHUP)) << ignored << ": chosen by its starter";
        EXPECT_TRUE(in_set(ignored, SIGINT)) << ignored << ": chosen by its starter";
        EXPECT_TRUE(in_set(ignored, SIGPIPE)) << ignored << ": its own";
        EXPECT_FALSE(in_set(ignored, SIGCHLD)) << ignored << ": it waits for its commands";
        // Signals 32 and 33 belong to the C library, which keeps them from
        // its programs; the standard ones are bits 0 to 30.
        std::string commands = read_file(dir / "command-signals");
        EXPECT_NE(commands.find("SigBlk:\t0000000000000000\n"), std::string::npos) << commands;
        size_t at = commands.find("SigIgn:\t");
        ASSERT_NE(at, std::string::npos) << commands;
        EXPECT_EQ(std::stoull(commands.substr(at + 8), nullptr, 16) & 0x7fffffffu, 0u) << commands;
    }

    // A hangup is still ignored; SIGUSR1 arrives and ends the sleep early.
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    ASSERT_EQ(::kill(daemon.pid(), SIGUSR1), 0);
    std::string out;
    EXPECT_TRUE(eventually([&] {
        out += drain(reader);
        return count_lines(out, "Security mode has changed.") == 1;
    })) << out;
    EXPECT_TRUE(eventually([&] { return count_lines(read_file(dir / "cycles"), "cycle") == 2; }));
    EXPECT_TRUE(daemon.running());

    // The console goes away: the next line can't be written, which ends
    // nothing. The signal still starts the next cycle.
    close(reader);
    ASSERT_TRUE(eventually([&] { return in_sleep(daemon.pid()); }));
    ASSERT_EQ(::kill(daemon.pid(), SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] { return count_lines(read_file(dir / "cycles"), "cycle") == 3; }));
    ASSERT_TRUE(eventually([&] { return in_sleep(daemon.pid()); }));
    EXPECT_TRUE(daemon.running());

    // SIGTERM ends it, as by default.
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    int status = daemon.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

} // namespace
