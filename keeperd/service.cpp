// SPDX-License-Identifier: MIT
// The pid file follows FreeBSD's pidfile(3): the daemon keeps a write lock
// on it for as long as it runs, so "running" means "locked", and the kernel
// names the process that holds the lock. The number in the file is for
// people; nothing here trusts it. A stale file is just a file, and a
// process of another user can't hold the lock, as only root can open the
// file for writing (mode 0600, in a folder that nobody else can write).
//
// A new file is written and locked before it is linked into place, so a
// file at the pid file's path always names its holder while it is held. A
// stale file is locked first, then removed: of two keeperds that start at
// once, only the one holding the old file can remove it, and only one link
// into the empty place succeeds.

#include "service.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/host/util.h"
#include "trust.h"
#include "unique.h"

namespace {

// Attempts before giving up on a pid file that keeps changing under us.
constexpr int kTries = 100;
// How long --stop waits after SIGTERM, and again after SIGKILL.
constexpr int kEndWaitMs = 5000;

const char *setting(const char *name) {
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

// Says why the path of a setting can't be used; gives exit status 1.
int refused(const char *name, const char *path, const char *why = nullptr) {
    if (why == nullptr)
        why = *trust::reason() ? trust::reason() : strerror(errno);
    fprintf(stderr, "keeperd: %s %s: refused: %s\n", name, path, why);
    return 1;
}

// The shell runs every command line as root: it must be a regular file of
// root's that nobody else can change, reached under the trust rule.
int check_shell() {
    const char *shell = setting("KEEPERD_SHELL");
    if (shell == nullptr)
        shell = "/bin/sh";
    struct stat st;
    UniqueFd fd = trust::open(shell, O_RDONLY, trust::Type::kRegular, trust::Folder::kShared,
                              trust::Create::kNo, 0, &st);
    if (!fd)
        return refused("KEEPERD_SHELL", shell);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refused("KEEPERD_SHELL", shell, "group or others can write it");
    return -1;
}

// The whole file, for a lock.
struct flock whole(short type) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The process that holds a lock on the file, 0 when none does, -1 on error.
pid_t holder(int fd) {
    struct flock lock = whole(F_WRLCK);
    if (fcntl(fd, F_GETLK, &lock) != 0)
        return -1;
    return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}

// Whether the entry of `place` is still the file that `fd` holds.
bool still_there(const trust::Place &place, int fd) {
    struct stat now, held;
    return fstatat(place.dir.get(), place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &held) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// Removes the stale file of `place`, open as `fd`, once we hold its lock.
// false when another process holds it.
bool remove_stale(const trust::Place &place, int fd) {
    struct flock lock = whole(F_WRLCK);
    if (fcntl(fd, F_SETLK, &lock) != 0)
        return false;
    if (still_there(place, fd))
        unlinkat(place.dir.get(), place.name, 0);
    return true;
}

// Held for the life of the process; close-on-exec, so no command keeps it.
UniqueFd pidfile;

enum class Claim { kDone, kTaken, kFailed };

// Writes our pid into a new file, locks it and links it into the empty
// place of the pid file.
Claim claim(const trust::Place &place) {
    char name[NAME_MAX + 1];
    int n = snprintf(name, sizeof name, "%s.new-%d", place.name, static_cast<int>(getpid()));
    trust::Place spare;
    if (n < 0 || static_cast<size_t>(n) >= sizeof name || !trust::sibling(place, name, &spare))
        return Claim::kFailed;
    // No other live process has our pid: one there was left by a dead one.
    if (spare.exists) {
        unlinkat(spare.dir.get(), name, 0);
        spare.exists = false;
    }
    UniqueFd fd =
        trust::open_at(&spare, O_RDWR, trust::Type::kRegular, trust::Create::kExclusive, 0600);
    if (!fd)
        return Claim::kFailed;
    char text[32];
    n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    struct flock lock = whole(F_WRLCK);
    bool ok = write(fd.get(), text, static_cast<size_t>(n)) == n &&
              fcntl(fd.get(), F_SETLK, &lock) == 0 &&
              linkat(place.dir.get(), name, place.dir.get(), place.name, 0) == 0;
    int saved = errno;
    unlinkat(place.dir.get(), name, 0);
    if (!ok) {
        errno = saved;
        return saved == EEXIST ? Claim::kTaken : Claim::kFailed;
    }
    pidfile = static_cast<UniqueFd &&>(fd);
    return Claim::kDone;
}

// What the place of the pid file holds.
enum class Found {
    kNothing, // no file, or a stale one, which is now removed
    kHeld,    // a file that a live process holds locked, open as `fd`
    kOther,   // something else than a regular file: no pid file of ours
    kChanged, // it changed while we looked: look again
    kFailed,  // refused or failed; errno and trust::reason() say why
};

Found look(const char *path, trust::Place *place, UniqueFd *fd) {
    if (!trust::locate_entry(path, trust::Folder::kPrivate, place))
        return Found::kFailed;
    if (!place->exists)
        return Found::kNothing;
    if (!S_ISREG(place->st.st_mode))
        return Found::kOther;
    *fd = trust::open_at(place, O_RDWR, trust::Type::kRegular);
    if (!*fd)
        return errno == ENOENT ? Found::kChanged : Found::kFailed;
    if (!remove_stale(*place, fd->get()))
        return Found::kHeld;
    place->exists = false;
    return Found::kNothing;
}

// Takes the pid file, or says why not: -1 when it is ours, or the exit
// status.
int hold_pidfile(const char *path) {
    for (int tries = 0; tries < kTries; ++tries) {
        trust::Place place;
        UniqueFd fd;
        Found found = look(path, &place, &fd);
        if (found == Found::kFailed)
            return refused("KEEPERD_PIDFILE", path);
        if (found == Found::kOther)
            return refused("KEEPERD_PIDFILE", path, "not a regular file");
        if (found == Found::kNothing) {
            Claim claimed = claim(place);
            if (claimed == Claim::kFailed)
                return refused("KEEPERD_PIDFILE", path);
            if (claimed == Claim::kDone)
                return -1;
        }
        pid_t running = found == Found::kHeld ? holder(fd.get()) : 0;
        if (running > 0) {
            fprintf(stderr, "keeperd: already running as pid %d\n", static_cast<int>(running));
            return kExitAlreadyRunning;
        }
    }
    errno = EAGAIN;
    return refused("KEEPERD_PIDFILE", path);
}

// A descriptor of the process, so that a signal reaches it and no other
// that takes its pid later; empty where the kernel has none.
UniqueFd process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

int send(const UniqueFd &process, pid_t pid, int signal) {
#ifdef SYS_pidfd_send_signal
    if (process)
        return static_cast<int>(syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0));
#endif
    return kill(pid, signal);
}

// Waits until the process has ended: its descriptor becomes readable then.
// Without one, until the lock on the pid file `fd` is gone.
bool ended(const UniqueFd &process, int fd, int ms) {
    for (; ms > 0; ms -= 100) {
        if (process) {
            struct pollfd p = {process.get(), POLLIN, 0};
            int ready = poll(&p, 1, 100);
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        } else {
            if (holder(fd) == 0)
                return true;
            struct timespec tick = {0, 100 * 1000 * 1000};
            nanosleep(&tick, nullptr);
        }
    }
    return false;
}

} // namespace

int service_start() {
    int status = check_shell();
    if (status >= 0)
        return status;
    // The console is opened for every console command, never through a
    // link that another user planted and never in a folder that others
    // can write, where one could be: such a folder is refused now. One that
    // isn't there yet is no refusal; its commands write to our output.
    trust::Place place;
    const char *console = setting("KEEPERD_CONSOLE");
    if (console && !trust::locate(console, trust::Folder::kPrivate, &place) &&
        *trust::reason() != '\0')
        return refused("KEEPERD_CONSOLE", console);
    UniqueFd output;
    const char *output_path = setting("KEEPERD_OUTPUT");
    if (output_path) {
        output = trust::open(output_path, O_WRONLY | O_APPEND, trust::Type::kDevice,
                             trust::Folder::kPrivate, trust::Create::kIfMissing, 0644);
        if (!output)
            return refused("KEEPERD_OUTPUT", output_path);
    }
    if (const char *path = setting("KEEPERD_PIDFILE")) {
        status = hold_pidfile(path);
        if (status >= 0)
            return status;
    }
    if (output) {
        fflush(stdout);
        if (dup2(output.get(), STDOUT_FILENO) < 0 || dup2(output.get(), STDERR_FILENO) < 0)
            return refused("KEEPERD_OUTPUT", output_path);
    }
    return -1;
}

int service_stop() {
    const char *path = setting("KEEPERD_PIDFILE");
    if (path == nullptr) {
        fputs("keeperd: --stop needs KEEPERD_PIDFILE, the pid file of the keeperd to stop\n",
              stderr);
        return 2;
    }
    for (int tries = 0; tries < kTries; ++tries) {
        trust::Place place;
        UniqueFd fd;
        Found found = look(path, &place, &fd);
        if (found == Found::kFailed)
            return refused("KEEPERD_PIDFILE", path);
        // Only a regular file that a live process holds is a keeperd's.
        if (found == Found::kNothing || found == Found::kOther)
            return kExitNotRunning;
        if (found == Found::kChanged)
            continue;
        pid_t pid = holder(fd.get());
        UniqueFd process = pid > 1 ? process_fd(pid) : UniqueFd();
        // Still the holder once we hold its descriptor: then the descriptor
        // is the holder's, whatever happens to the pid.
        if (pid <= 1 || holder(fd.get()) != pid)
            continue;
        char proc[32];
        snprintf(proc, sizeof proc, "/proc/%d/stat", static_cast<int>(pid));
        trust::Place owner;
        if (!trust::locate(proc, trust::Folder::kShared, &owner))
            return refused("KEEPERD_PIDFILE", path, "held by a process of another user");
        send(process, pid, SIGTERM);
        if (!ended(process, fd.get(), kEndWaitMs)) {
            send(process, pid, SIGKILL);
            if (!ended(process, fd.get(), kEndWaitMs)) {
                fprintf(stderr, "keeperd: pid %d did not end\n", static_cast<int>(pid));
                return 1;
            }
        }
        remove_stale(place, fd.get());
        return 0;
    }
    errno = EAGAIN;
    return refused("KEEPERD_PIDFILE", path);
}

int service_check(const char *self) {
    // The check is a program of its own, so that the daemon doesn't carry
    // it: keeperd runs on routers with small flash. It is installed beside
    // keeperd, whatever PATH the settings give.
    char folder[PATH_MAX] = "";
    const char *slash = strrchr(self, '/');
    if (slash != nullptr && static_cast<size_t>(slash - self) < sizeof folder)
        memcpy(folder, self, static_cast<size_t>(slash == self ? 1 : slash - self));
    char path[PATH_MAX];
    char name[] = "keeperd-check";
    char *argv[] = {name, nullptr};
    bool found = *folder ? trust::find_program(name, folder, path, sizeof path)
                         : host::find_program(name, path, sizeof path);
    if (found) {
        fflush(stdout);
        execv(path, argv);
    }
    fprintf(stderr, "keeperd: %s: %s\n", name, strerror(errno));
    return 1;
}
