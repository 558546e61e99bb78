// SPDX-License-Identifier: MIT
// Stand-in for the vendor's mdnspr daemon. Like the shell stand-ins
// (/usr/libexec/standin/record), it records its call in
// /var/log/standins.log and says on the console that it is a stand-in. It
// stays running, records each signal it gets, and ends on SIGTERM. SIGUSR1
// makes it take 64 KiB more memory and keep it, as a daemon that leaks
// does, so that keeperd's hourly memory check has growth to see.
//
// It is a program, not a script: ps shows a script's process with the
// shell's command line ("{mdnspr} /bin/sh /usr/bin/mdnspr ..."), in which
// the memory check's `grep ' mdnspr '` finds nothing.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kGrowth = 64 * 1024 };

static void append(const char *path, const char *prefix, const char *text) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    dprintf(fd, "%s%s\n", prefix, text);
    close(fd);
}

static void record(const char *text) {
    append("/var/log/standins.log", "mdnspr ", text);
    append("/dev/console", "[stand-in mdnspr] ", text);
}

// The arguments joined by blanks, as the shell's "$*" joins them.
static char *joined(int argc, char **argv) {
    size_t size = 1;
    for (int i = 1; i < argc; ++i)
        size += strlen(argv[i]) + 1;
    char *text = malloc(size);
    if (text == NULL)
        return NULL;
    text[0] = '\0';
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            strcat(text, " ");
        strcat(text, argv[i]);
    }
    return text;
}

int main(int argc, char **argv) {
    char *call = joined(argc, argv);
    if (call == NULL)
        return 1;
    record(call);
    free(call);

    // The signals are taken one at a time, in this loop, rather than in
    // handlers, where neither recording nor taking memory is safe.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGHUP);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGUSR1);
    sigprocmask(SIG_BLOCK, &wanted, NULL);
    for (;;) {
        int signal;
        if (sigwait(&wanted, &signal) != 0)
            continue;
        if (signal == SIGTERM) {
            record("got SIGTERM");
            return 0;
        }
        if (signal == SIGHUP) {
            record("got SIGHUP");
            continue;
        }
        // Written to, so that the pages are really there, and never given
        // back.
        void *more =
            mmap(NULL, kGrowth, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (more == MAP_FAILED) {
            record("got SIGUSR1: no memory to take");
            continue;
        }
        memset(more, 0xa5, kGrowth);
        record("got SIGUSR1: holds 64 KiB more");
    }
}
