// SPDX-License-Identifier: MIT
// A stand-in for a daemon that keeperd signals, the DHCP client above all.
// Started through a link named after the program it stands for (its command
// name is then the link's name), or as "busybox NAME" through a link named
// busybox. It notes each SIGUSR1 and SIGUSR2 it gets, as "PID SIGNAL" lines
// in the file $STANDIN_LOG (PID as it sees itself), writes that pid to
// $STANDIN_PIDFILE when set, and ends on SIGTERM.
//
// With $STANDIN_RUN set it first starts `sh -c "$STANDIN_RUN"` and ends when
// that ends, reaping every process left to it meanwhile: so it can be pid 1
// of a pid namespace, where nothing else would reap.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t ending;

void note(int signal) {
    const char *log = getenv("STANDIN_LOG");
    if (log == nullptr)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%d %s\n", static_cast<int>(getpid()),
                     signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2");
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, static_cast<size_t>(n));
        (void)ignored;
        close(fd);
    }
}

void on_signal(int signal) {
    if (signal == SIGTERM)
        ending = 1;
    else if (signal == SIGUSR1 || signal == SIGUSR2)
        note(signal);
}

} // namespace

int main() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    const int handled[] = {SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD};
    for (int signal : handled)
        sigaction(signal, &action, nullptr);

    if (const char *pidfile = getenv("STANDIN_PIDFILE")) {
        FILE *f = fopen(pidfile, "we");
        if (f == nullptr)
            return 1;
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
    }
    pid_t script = -1;
    if (const char *run = getenv("STANDIN_RUN")) {
        script = fork();
        if (script == 0) {
            execl("/bin/sh", "sh", "-c", run, static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    int status = 0;
    while (!ending) {
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            if (done == script)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        // A short nap rather than pause(): a child that ends between the
        // wait and the nap is reaped on the next round.
        struct timespec nap = {0, 50 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    return 0;
}
