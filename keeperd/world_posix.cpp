// SPDX-License-Identifier: MIT
// The world as the daemon meets it on a device: POSIX calls. Every descriptor
// is opened close-on-exec, and console output is flushed before anything
// runs, so the lines appear in the order things happened.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "world.h"

extern char **environ;

namespace world {
namespace {

// The shell that runs command lines; KEEPERD_SHELL overrides it (a test can
// run the router's BusyBox shell on a workstation).
const char *shell_path() {
    const char *shell = getenv("KEEPERD_SHELL");
    return shell && *shell ? shell : "/bin/sh";
}

pid_t spawn_shell(const char *command, const posix_spawn_file_actions_t *actions) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, shell_path(), actions, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

void wait_for(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void shell(const char *command) {
    fflush(stdout);
    pid_t pid = spawn_shell(command, nullptr);
    if (pid > 0)
        wait_for(pid);
}

Stream pipeline(const char *command) {
    fflush(stdout);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return Stream();
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return Stream();
    // dup2 leaves the child's standard output without close-on-exec.
    int rc = posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    pid_t pid = rc == 0 ? spawn_shell(command, &actions) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0)
        return Stream();
    write_end.reset();

    FILE *f = fdopen(read_end.get(), "r");
    if (f == nullptr) {
        read_end.reset();
        wait_for(pid);
        return Stream();
    }
    read_end.release();
    return Stream(f, pid);
}

Stream open_read(const char *path) {
    return Stream(fopen(path, "re"));
}

int64_t now() {
    return static_cast<int64_t>(time(nullptr));
}

void sleep_seconds(unsigned seconds) {
    if (seconds > 0)
        ::sleep(seconds);
}

UniqueFd dgram_socket() {
    return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

int ioctl(const UniqueFd &socket, unsigned long request, void *arg) {
    return ::ioctl(socket.get(), request, arg);
}

int kill(pid_t pid, int signal) {
    fflush(stdout);
    return ::kill(pid, signal);
}

void syslog(int priority, const char *message) {
    ::syslog(priority, "%s", message);
}

} // namespace world
