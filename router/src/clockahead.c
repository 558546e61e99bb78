// SPDX-License-Identifier: MIT
// Lets hours pass at once for keeperd on the emulated router. Preloaded into
// keeperd (LD_PRELOAD, set in /etc/default/keeperd by the tests that need
// it), it moves the monotonic and boot clocks forward by the whole seconds
// that /var/run/clockahead holds, read afresh at each call; with no such
// file they are the kernel's. A test writes a larger number there, and at
// its next cycle keeperd finds that much more time gone by, as if the
// router had run for it. The wall clock is the kernel's, which tests set
// with date.
//
// keeperd is built with 64-bit time, so its clock_gettime is the C
// library's __clock_gettime64, the one function replaced here (this file
// is built with 64-bit time too, so clock_gettime below is that symbol).
// keeperd's sleep measures its own interval and is left alone: the time
// moves on between one cycle and the next.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The seconds in the file: a whole number, then at most a line end; 0 when
// there is no such file or it holds anything else.
static long long seconds_ahead(void) {
    int fd = open("/var/run/clockahead", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[24];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    char *end;
    long long seconds = strtoll(text, &end, 10);
    if (end == text || (*end != '\0' && strcmp(end, "\n") != 0) || seconds < 0)
        return 0;
    return seconds;
}

static int moved(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME ||
           clock == CLOCK_BOOTTIME_ALARM;
}

int clock_gettime(clockid_t clock, struct timespec *now) {
    static int (*next)(clockid_t, struct timespec *);
    if (next == NULL)
        next = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "__clock_gettime64");
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    int result = next(clock, now);
    if (result == 0 && moved(clock)) {
        int saved = errno;
        now->tv_sec += seconds_ahead();
        errno = saved;
    }
    return result;
}
