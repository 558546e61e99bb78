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

#include "notice.h"
#include "platform/host/host.h"
#include "platform/host/util.h"
#include "platform/shutils.h"
#include "trust.h"
#include "unique.h"

extern char **environ;

namespace {

// The file that receives a command's output: ">/dev/console" appends to the
// console device, ">>FILE" appends to FILE and ">FILE" truncates it. Each is
// a device or a regular file under the trust rule, opened without waiting
// (a serial console without carrier doesn't hold the open) and then
// blocking for the command; a FIFO is refused. The console's folder must be
// one that nobody else can write. For the console, `console` tells that the
// path was the console.
UniqueFd open_target(const char *path, bool *console) {
    *console = strcmp(path, ">/dev/console") == 0;
    if (*console)
        return trust::open(host::setting("KEEPERD_CONSOLE", "/dev/console"), O_WRONLY | O_APPEND,
                           trust::Type::kDevice, trust::Folder::kPrivate);
    int flags = O_WRONLY;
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
    return trust::open(path, flags, trust::Type::kDevice, trust::Folder::kShared,
                       trust::Create::kIfMissing, 0644);
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for the child; after `timeout` seconds (when above 0) kills it.
int wait_for(pid_t pid, int timeout) {
    int status;
    pid_t done;
    if (timeout > 0) {
        // Polling keeps the process free of SIGCHLD and alarm handlers, which
        // belong to the daemon.
        int64_t deadline = monotonic_ms() + static_cast<int64_t>(timeout) * 1000;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 || (done < 0 && errno == EINTR)) {
            if (done == 0 && monotonic_ms() >= deadline) {
                // Not reaped yet, so the pid is still the child's.
                kill(pid, SIGKILL);
                break;
            }
            struct timespec tick = {0, 10 * 1000 * 1000};
            nanosleep(&tick, nullptr);
        }
        if (done == pid)
            return status;
        if (done < 0)
            return -1;
    }
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid ? status : -1;
}

// While SIGCHLD is ignored (or SA_NOCLDWAIT is set) the kernel reaps
// children itself and waitpid can't give their status; a caller may have
// inherited that. It is put back to the default while we wait.
class DefaultSigchld {
  public:
    DefaultSigchld() {
        struct sigaction current;
        if (sigaction(SIGCHLD, nullptr, &current) != 0 ||
            (current.sa_handler != SIG_IGN && !(current.sa_flags & SA_NOCLDWAIT)))
            return;
        saved_ = current;
        struct sigaction normal;
        memset(&normal, 0, sizeof normal);
        normal.sa_handler = SIG_DFL;
        sigemptyset(&normal.sa_mask);
        changed_ = sigaction(SIGCHLD, &normal, nullptr) == 0;
    }
    ~DefaultSigchld() {
        if (changed_)
            sigaction(SIGCHLD, &saved_, nullptr);
    }
    DefaultSigchld(const DefaultSigchld &) = delete;
    DefaultSigchld &operator=(const DefaultSigchld &) = delete;

  private:
    struct sigaction saved_;
    bool changed_ = false;
};

// Programs that were not found, each said once until it is found again.
Notices<8> missing;

// Finds the program as execvp would, each candidate looked at under the
// trust rule, so the program the spawn starts is one that nobody else can
// change or put in its place. Looking it up here gives -1 for a missing
// program also where the spawn can't report a failed exec, as under an
// emulator. A program that isn't there is said once, as is its return.
bool find_program(const char *name, char *out, size_t size) {
    const char *folders = host::program_path();
    bool found = host::find_program(name, out, size);
    if (missing.changed(name, found)) {
        fflush(stdout);
        if (found)
            fprintf(stderr, "%s: %s: found again\n", program_invocation_short_name, name);
        else
            fprintf(stderr, "%s: %s: not found in PATH (%s): not run\n",
                    program_invocation_short_name, name, folders);
    }
    return found;
}

} // namespace

PLATFORM_EXPORT int _eval(char *const argv[], const char *path, int timeout, int *ppid) {
    fflush(stdout);
    char program[PATH_MAX];
    if (argv == nullptr || argv[0] == nullptr || !find_program(argv[0], program, sizeof program))
        return -1;
    UniqueFd target;
    bool console = false;
    if (path) {
        target = open_target(path, &console);
        // Without a console the command still runs, its output on ours.
        if (!target && !console)
            return -1;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    // dup2 leaves the command's standard output and error without
    // close-on-exec.
    int rc = 0;
    if (target)
        rc = posix_spawn_file_actions_adddup2(&actions, target.get(), STDOUT_FILENO);
    if (rc == 0 && path)
        rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The command starts with every signal at its default and none blocked,
    // whatever we inherited or set for ourselves.
    posix_spawnattr_t attributes;
    if (rc == 0)
        rc = posix_spawnattr_init(&attributes);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = rc;
        return -1;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int status = -1;
    if (rc == 0) {
        if (ppid) {
            rc = posix_spawn(&pid, program, &actions, &attributes, argv, environ);
        } else {
            DefaultSigchld reapable;
            rc = posix_spawn(&pid, program, &actions, &attributes, argv, environ);
            if (rc == 0)
                status = wait_for(pid, timeout);
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (ppid) {
        *ppid = pid;
        return 0;
    }
    return status;
}

PLATFORM_EXPORT char *file2str(const char *path) {
    // A regular file or an attribute of /proc or /sys, under the trust rule:
    // a FIFO in a pid file's place can't block us, and a file that another
    // user owns or planted is not read.
    struct stat st;
    UniqueFd fd = trust::open(path, O_RDONLY, trust::Type::kRegular, trust::Folder::kShared,
                              trust::Create::kNo, 0, &st);
    if (!fd)
        return nullptr;
    return host::read_all(fd.get(), st, FILE2STR_LIMIT, nullptr);
}
