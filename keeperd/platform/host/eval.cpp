// SPDX-License-Identifier: MIT
// Runs commands without a shell, and reads whole files.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/util.h"
#include "platform/shutils.h"
#include "unique.h"

extern char **environ;

namespace {

// The file that receives a command's output: ">/dev/console" appends to the
// console device, ">>FILE" appends to FILE and ">FILE" truncates it.
UniqueFd open_target(const char *path) {
    if (strcmp(path, ">/dev/console") == 0)
        return UniqueFd(open(host::setting("KEEPERD_CONSOLE", "/dev/console"),
                             O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (strncmp(path, ">>", 2) == 0) {
        flags |= O_APPEND;
        path += 2;
    } else if (path[0] == '>') {
        flags |= O_TRUNC;
        path += 1;
    } else {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(open(path, flags, 0644));
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the child; after `timeout` seconds (when above 0) kills it.
int wait_for(pid_t pid, int timeout) {
    int status;
    if (timeout > 0) {
        // Polling keeps the process free of SIGCHLD and alarm handlers, which
        // belong to the daemon.
        int64_t deadline = monotonic_ms() + static_cast<int64_t>(timeout) * 1000;
        pid_t done;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && monotonic_ms() < deadline) {
            struct timespec tick = {0, 10 * 1000 * 1000};
            nanosleep(&tick, nullptr);
        }
        if (done == pid)
            return status;
        kill(pid, SIGKILL);
    }
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid ? status : -1;
}

// Finds the program as execvp would: a name with a '/' stands for itself,
// any other is looked up in each directory of PATH. Looking it up here
// gives -1 for a missing program also where the spawn can't report a
// failed exec, as under an emulator.
bool find_program(const char *name, char *out, size_t size) {
    const char *dirs = strchr(name, '/') ? "" : host::setting("PATH", "/bin:/usr/bin");
    for (const char *dir = dirs;; ++dir) {
        size_t length = strcspn(dir, ":");
        const char *slash = length > 0 ? "/" : "";
        int n = snprintf(out, size, "%.*s%s%s", static_cast<int>(length), dir, slash, name);
        struct stat st;
        if (n >= 0 && static_cast<size_t>(n) < size && stat(out, &st) == 0 && S_ISREG(st.st_mode) &&
            access(out, X_OK) == 0)
            return true;
        dir += length;
        if (*dir == '\0')
            break;
    }
    errno = ENOENT;
    return false;
}

} // namespace

int _eval(char *const argv[], const char *path, int timeout, int *ppid) {
    fflush(stdout);
    char program[PATH_MAX];
    if (argv == nullptr || argv[0] == nullptr || !find_program(argv[0], program, sizeof program))
        return -1;
    UniqueFd target;
    if (path) {
        target = open_target(path);
        if (!target)
            return -1;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    // dup2 leaves the command's standard output and error without
    // close-on-exec.
    int rc = 0;
    if (target) {
        rc = posix_spawn_file_actions_adddup2(&actions, target.get(), STDOUT_FILENO);
        if (rc == 0)
            rc = posix_spawn_file_actions_adddup2(&actions, target.get(), STDERR_FILENO);
    }
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (ppid) {
        *ppid = pid;
        return 0;
    }
    return wait_for(pid, timeout);
}

char *file2str(const char *path) {
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return nullptr;
    return host::read_all(fd.get(), PTRDIFF_MAX / 2, nullptr);
}
