// Runs commands without a shell, and reads whole files.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/util.h"
#include "platform/shutils.h"
#include "unique.h"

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

} // namespace

int _eval(char *const argv[], const char *path, int timeout, int *ppid) {
    fflush(stdout);
    if (argv == nullptr || argv[0] == nullptr)
        return -1;
    UniqueFd target;
    if (path) {
        target = open_target(path);
        if (!target)
            return -1;
    }
    // The child reports a failed exec through this pipe, which the exec
    // itself closes when it succeeds.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -1;
    UniqueFd report_read(ends[0]);
    UniqueFd report_write(ends[1]);

    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (target) {
            // dup2 onto the same number keeps close-on-exec; clear it.
            dup2(target.get(), STDOUT_FILENO);
            dup2(target.get(), STDERR_FILENO);
            fcntl(STDOUT_FILENO, F_SETFD, 0);
            fcntl(STDERR_FILENO, F_SETFD, 0);
        }
        execvp(argv[0], argv);
        int error = errno;
        ssize_t ignored = write(report_write.get(), &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    report_write.reset();
    target.reset();

    int error;
    ssize_t n;
    while ((n = read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        wait_for(pid, 0);
        errno = error;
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
