// SPDX-License-Identifier: MIT
// The image tools as processes whose standard output the test hands over
// itself (a pipe it keeps full, or one nobody reads), and a watch on the
// opens and closes of a file.
#pragma once

#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace imagetools {

// Starts one of our binaries with standard output and error on `out`,
// standard input from /dev/null and SIGPIPE at its default action. Gives the
// pid, or -1.
inline pid_t spawnWithOutput(const std::vector<std::string> &argv, int out) {
    std::vector<std::string> full = support::emulator_prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &a : full)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process: its exit status, or 128 + the signal that ended
// it, as a shell reports it.
inline int exitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the tool with its standard output on a pipe that nobody reads any
// more; gives its exit status.
inline int runWithClosedOutput(const std::vector<std::string> &argv) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    close(p[0]);
    pid_t pid = spawnWithOutput(argv, p[1]);
    close(p[1]);
    return pid > 0 ? exitStatus(pid) : -1;
}

// Inotify events of one kind on one path.
class Watch {
  public:
    Watch(const std::string &path, uint32_t mask) : fd_(inotify_init1(IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), mask), 0) << "cannot watch " << path;
    }
    ~Watch() { close(fd_); }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // Whether an event has arrived, waiting for one at most `milliseconds`.
    bool arrived(int milliseconds) {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, milliseconds) == 1;
    }

  private:
    int fd_;
};

} // namespace imagetools
