// SPDX-License-Identifier: MIT
// The daemon started with signals ignored and blocked, as a careless parent
// may leave them: it puts them back to their defaults before its first
// cycle.

#include <signal.h>
#include <string.h>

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

TEST(InheritedSignalsTest, AreResetBeforeTheFirstCycle) {
    TempDir dir;
    write_script(dir / "cat", "echo cycle >> '" + (dir / "cycles") + "'\n");
    std::vector<std::string> env = {
        "PATH=" + dir.path() + ":" + getenv("PATH"), "NVRAM_FILE=" + (dir / "nvram"),
        "NVRAM_COMMIT_FILE=" + (dir / "nvram.commit"), "KEEPERD_LED_DIR=" + dir.path(),
        "KEEPERD_CONSOLE=" + (dir / "console")};

    // The test's own state is what the daemon inherits through the spawn.
    struct sigaction ignore, old_chld, old_hup;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &old_chld);
    sigaction(SIGHUP, &ignore, &old_hup);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    Child daemon = Child::start({KEEPERD_BINARY, "600"}, env, dir / "output");
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);

    ASSERT_TRUE(eventually([&] { return in_sleep(daemon.pid()); })) << read_file(dir / "output");
    if (emulator_prefix().empty()) {
        EXPECT_EQ(signal_set(daemon.pid(), "SigBlk"), "0000000000000000");
        // Signals 32 and 33 belong to the C library, which keeps them from
        // us; the standard ones are bits 0 to 30.
        std::string ignored = signal_set(daemon.pid(), "SigIgn");
        EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << ignored;
    }
    // SIGUSR1 arrives, and the sleep ends early: a new cycle.
    ASSERT_EQ(::kill(daemon.pid(), SIGUSR1), 0);
    EXPECT_TRUE(eventually([&] {
        return count_lines(read_file(dir / "output"), "Security mode has changed.") == 1;
    })) << read_file(dir / "output");
    EXPECT_TRUE(eventually([&] { return count_lines(read_file(dir / "cycles"), "cycle") == 2; }));
    // SIGTERM ends it, as by default.
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    int status = daemon.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

} // namespace
