// SPDX-License-Identifier: MIT
// The world as the daemon meets it on a device: POSIX calls. Every descriptor
// is opened close-on-exec, and console output is flushed before anything
// runs, so the lines appear in the order things happened.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "notice.h"
#include "platform/host/util.h"
#include "trust.h"
#include "world.h"

extern char **environ;

namespace world {
namespace {

// The shell that runs command lines; KEEPERD_SHELL overrides it (a test can
// run the router's BusyBox shell on a workstation). It runs every command
// as root, so at every use it must be a regular file of root's that group
// and others can't write, reached under the trust rule: the spawn then
// starts what was looked at, as nobody else can change what the path
// names. A refused shell runs nothing, and is said once.
const char *shell_path() {
    const char *shell = getenv("KEEPERD_SHELL");
    if (shell == nullptr || *shell == '\0')
        shell = "/bin/sh";
    bool exists = false;
    struct stat st = {};
    if (trust::look(shell, trust::Folder::kShared, &exists, &st) && exists && S_ISREG(st.st_mode) &&
        !(st.st_mode & (S_IWGRP | S_IWOTH)))
        return shell;
    if (trust::first_refusal(shell)) {
        fflush(stdout);
        fprintf(stderr, "keeperd: KEEPERD_SHELL %s: refused: %s\n", shell,
                *trust::reason()       ? trust::reason()
                : !exists              ? strerror(ENOENT)
                : !S_ISREG(st.st_mode) ? "not a regular file"
                                       : "group or others can write it");
    }
    return nullptr;
}

// Commands start with every signal at its default and none blocked, whatever
// we ignore ourselves (SIGPIPE) or inherited as ignored (SIGHUP under nohup).
pid_t spawn_shell(const char *command, const posix_spawn_file_actions_t *actions) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return -1;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    pid_t pid = -1;
    const char *shell = shell_path();
    if (shell == nullptr || posix_spawnattr_setsigdefault(&attributes, &all) != 0 ||
        posix_spawnattr_setsigmask(&attributes, &none) != 0 ||
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) !=
            0 ||
        posix_spawn(&pid, shell, actions, &attributes, argv, environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// A stream on `fd` (which it then owns) that reads through a buffer of its
// own, so that stdio needn't ask the file for a good buffer size; empty when
// it can't be made, `fd` then closed.
Stream stream_of(UniqueFd fd, pid_t child) {
    constexpr size_t kBuffer = 512;
    MallocString buffer(static_cast<char *>(malloc(kBuffer)));
    FILE *f = buffer ? fdopen(fd.get(), "r") : nullptr;
    if (f == nullptr)
        return Stream();
    fd.release();
    setvbuf(f, buffer.get(), _IOFBF, kBuffer);
    return Stream(f, child, static_cast<MallocString &&>(buffer));
}

void wait_for(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Programs of command lines that were not found, each said once until it
// is found again.
Notices<8> missing;

// Whether the program that a command line starts with is there, looked up
// in PATH as the shell does, under the trust rule. A command whose program
// is missing is not run: the shell would only say so again each time, and
// a program started in the background ("mdnspr ... &") would say it where
// nobody waits for it. Only the line's first word is looked up.
bool program_there(const char *command) {
    char name[NAME_MAX + 1];
    size_t length = strcspn(command, " \t&;|");
    if (length == 0 || length >= sizeof name)
        return true;
    memcpy(name, command, length);
    name[length] = '\0';
    const char *folders = host::program_path();
    char path[PATH_MAX];
    bool found = host::find_program(name, path, sizeof path);
    if (missing.changed(name, found)) {
        if (found)
            say("keeperd: %s: found again\n", name);
        else
            say("keeperd: %s: not found in PATH (%s): not run\n", name, folders);
    }
    return found;
}

} // namespace

void print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void say(const char *format, ...) {
    fflush(stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void shell(const char *command) {
    fflush(stdout);
    if (!program_there(command))
        return;
    pid_t pid = spawn_shell(command, nullptr);
    if (pid > 0)
        wait_for(pid);
}

Stream pipeline(const char *command, Errors errors) {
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
    if (rc == 0 && errors == Errors::kDropped)
        rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = rc == 0 ? spawn_shell(command, &actions) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0)
        return Stream();
    write_end.reset();

    Stream stream = stream_of(static_cast<UniqueFd &&>(read_end), pid);
    if (!stream)
        wait_for(pid);
    return stream;
}

Stream open_read(const char *path) {
    UniqueFd fd = trust::open(path, O_RDONLY, trust::Type::kRegular);
    return fd ? stream_of(static_cast<UniqueFd &&>(fd), 0) : Stream();
}

bool kernel_file(const char *path) {
    bool exists = false;
    struct stat st;
    return trust::look(path, trust::Folder::kShared, &exists, &st) && exists && S_ISREG(st.st_mode);
}

bool present(const char *path) {
    if (trust::present(path))
        return true;
    // A flag file that the trust rule refuses counts as not there, which
    // would keep a check from ever acting without a word: say so, once for
    // each path and reason.
    if (*trust::reason() != '\0' && trust::first_refusal(path)) {
        fflush(stdout);
        fprintf(stderr, "keeperd: %s: refused: %s\n", path, trust::reason());
    }
    return false;
}

int64_t steady_seconds() {
    // CLOCK_BOOTTIME goes on while the system is suspended; both it and
    // CLOCK_MONOTONIC ignore the wall clock being set.
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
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

namespace {

// A /proc attribute of a process, read whole into `text` (NUL-terminated,
// cut to its size); its length, or -1. Under the trust rule, the process's
// folder must belong to root or to us.
ssize_t process_file(pid_t pid, const char *file, char *text, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    UniqueFd fd = trust::open(path, O_RDONLY, trust::Type::kRegular);
    if (!fd)
        return -1;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd.get(), text + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    text[used] = '\0';
    return static_cast<ssize_t>(used);
}

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Whether the process runs the program `name`: its command name says so, or
// it is BusyBox started as "busybox NAME" (an applet started through its
// link has the applet's command name).
bool runs_program(pid_t pid, const char *name) {
    char comm[32];
    ssize_t n = process_file(pid, "comm", comm, sizeof comm);
    if (n <= 0)
        return false;
    comm[strcspn(comm, "\n")] = '\0';
    if (strcmp(comm, name) == 0)
        return true;
    if (strcmp(comm, "busybox") != 0)
        return false;
    // The command line's arguments, each ended by a NUL.
    char line[256];
    n = process_file(pid, "cmdline", line, sizeof line);
    if (n <= 0 || strcmp(base_name(line), "busybox") != 0)
        return false;
    size_t first = strlen(line) + 1;
    return static_cast<size_t>(n) > first && strcmp(line + first, name) == 0;
}

} // namespace

int signal_program(pid_t pid, const char *name, int signal) {
    if (pid <= 1) {
        errno = EPERM;
        return -1;
    }
    fflush(stdout);
    // A descriptor of the process holds it: the check and the signal reach
    // the same process even if it ends and its pid is taken by another.
#ifdef SYS_pidfd_open
    UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    UniqueFd process;
#endif
    if (!runs_program(pid, name)) {
        errno = ESRCH;
        return -1;
    }
#ifdef SYS_pidfd_send_signal
    if (process)
        return static_cast<int>(syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0));
#endif
    return ::kill(pid, signal);
}

void syslog(int priority, const char *message) {
    ::syslog(priority, "%s", message);
}

} // namespace world
