// SPDX-License-Identifier: MIT
// keeperd: the router's housekeeping daemon. One thread, one endless cycle of
// checks, then a sleep of the interval given as the first argument.
//
// usage: keeperd [INTERVAL]
//        keeperd --check | --stop | --help | --version
//   INTERVAL  seconds to sleep after each cycle, a whole number from 0 to
//             INT_MAX read as atoi reads it: leading blanks and a sign
//             come before the digits, and what follows them is ignored and
//             named on standard output (default 3; 0 runs the cycles back
//             to back).
//   --check   checks the board: one line for each thing keeperd needs,
//             then a count; exit status 1 when one fails, 2 with an
//             argument after it (keeperd_check.cpp, run by service.h).
//   --stop    ends the keeperd that holds the pid file of KEEPERD_PIDFILE
//             (service.h).

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checks.h"
#include "platform/nvram.h"
#include "service.h"
#include "status.h"
#include "status_file.h"
#include "version.h"
#include "world.h"

namespace {

constexpr int kDefaultInterval = 3;

// The last number read from /proc/load_default. It is deliberately never
// cleared: while it holds 1, every cycle that can open the file asks for the
// reset again, until the reboot ends us.
int reset_reading;

void handle_signal(int) {
    // One write of a fixed line: async-signal-safe, and never torn by the
    // line-buffered output of the step it interrupts.
    static const char line[] = "Security mode has changed.\n";
    int saved = errno;
    ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
    (void)ignored;
    errno = saved;
}

void set_disposition(int signal, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Puts back only what whoever started us may have set and that would break
// us: an ignored SIGCHLD makes the kernel reap our commands before we can
// wait for them, and a blocked SIGUSR1 would never reach us. Signals they
// chose to ignore (SIGHUP under nohup, SIGINT and SIGQUIT for a background
// job) stay ignored. SIGPIPE is ignored, so that a console that went away
// ends a write, not the daemon, and SIGXFSZ, so that a store written past
// the file size limit is a failed write (EFBIG) like any other; the
// commands we start get every signal at its default again.
void set_up_signals() {
    set_disposition(SIGCHLD, SIG_DFL, 0);
    set_disposition(SIGPIPE, SIG_IGN, 0);
    set_disposition(SIGXFSZ, SIG_IGN, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // SA_RESTART keeps pipe reads and waits for commands going through a
    // signal; sleeps still end early, as sleep() is never restarted.
    set_disposition(SIGUSR1, handle_signal, SA_RESTART);
}

} // namespace

bool parse_interval(const char *text, int *interval, const char **tail) {
    // As atoi reads it: blanks, a sign, digits; whatever follows is the tail.
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // Past INT_MAX atoi's result is undefined; a negative count of
        // seconds means nothing.
        if (value > INT_MAX)
            return false;
    }
    if (negative && value != 0)
        return false;
    *interval = static_cast<int>(value);
    *tail = p;
    return true;
}

// The reset's request is saved with a set and a commit; a try that fails is
// said and repeated a second later, for at most kSaveWindow seconds of the
// steady clock whatever the interval. The reboot follows either way: the
// reset button is also the way out of a store in trouble.
constexpr int64_t kSaveWindow = 10;
constexpr unsigned kRetryPause = 1;

ResetSave save_reset_request() {
    ResetSave result = {false, 0, 0};
    int64_t start = world::steady_seconds();
    for (;;) {
        ++result.tries;
        if (nvram_set("restore_defaults", "1") == 0 && nvram_commit() == 0) {
            result.saved = true;
            return result;
        }
        result.error = errno;
        world::print("Factory reset: restore_defaults not saved (%s)\n", strerror(result.error));
        if (world::steady_seconds() - start + kRetryPause > kSaveWindow)
            return result;
        world::sleep_seconds(kRetryPause);
    }
}

void check_restore_default() {
    Stream f = world::open_read("/proc/load_default");
    if (!f)
        return;
    int reading;
    if (fscanf(f.get(), "%d", &reading) == 1)
        reset_reading = reading;
    if (reset_reading != 1)
        return;
    world::print("Going to restore default\n");
    world::shell("vx_gpio blink 3 0");
    f.close();
    ResetSave save = save_reset_request();
    if (!save.saved)
        world::print("Factory reset not saved after %d tries: rebooting without it\n", save.tries);
    world::sleep_seconds(2);
    world::shell("reboot");
    if (save.saved && save.tries == 1)
        status::event(status::Key::kReset, "requested: saved, reboot run");
    else if (save.saved)
        status::event(status::Key::kReset, "requested: saved after %d tries, reboot run",
                      save.tries);
    else
        status::event(status::Key::kReset, "requested: not saved after %d tries (%s), reboot run",
                      save.tries, strerror(save.error));
}

void check_wps_led() {
    const char *status = nvram_get("wps_proc_status");
    if (status == nullptr || status[0] != '1')
        return;
    if (world::present("/tmp/wps_running"))
        return;
    world::print("\nStop WPS LED abnormal blinking\n\n");
    nvram_set("wps_proc_status", nullptr);
}

// The status record is written after the cycle's last step, and only when
// a key other than a counter changed in it.
void keeperd_cycle() {
    status::begin_cycle();
    check_restore_default();
    check_mdnspr_nmbd();
    check_wan_linkstatus();
    check_wps_led();
    usb_led_update();
    restart_dns_daemon();
    status::end_cycle();
}

void keeperd_reset() {
    status::reset();
    reset_reading = 0;
    status::set(status::Key::kReset, "none");
    check_mdnspr_nmbd_reset();
    check_wan_linkstatus_reset();
    usb_led_update_reset();
    restart_dns_daemon_reset();
}

void keeperd_start(int interval) {
    keeperd_reset();
    status::set(status::Key::kInterval, "%d", interval);
}

// Prints the answer to --help or --version; exit status 1 when it can't be
// written.
static int print_about(const char *text) {
    fputs(text, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0)
        return print_about("keeperd " ROUTERFW_VERSION "\n");
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        return print_about("usage: keeperd [INTERVAL]\n"
                           "       keeperd --check | --stop | --help | --version\n"
                           "Runs the router's housekeeping cycle, then sleeps INTERVAL seconds\n"
                           "(a whole number of 0 or more, default 3; text after the digits is\n"
                           "ignored), for ever. SIGUSR1 prints \"Security mode has changed.\"\n"
                           "and ends the sleep, or the reset's two-second pause, it comes in.\n"
                           "  --check    check the board: what keeperd needs, found or not\n"
                           "  --stop     end the keeperd that holds the pid file KEEPERD_PIDFILE\n"
                           "  --help     print this help and exit\n"
                           "  --version  print the version and exit\n"
                           "See keeperd(8).\n");
    if (argc == 2 && strcmp(argv[1], "--stop") == 0)
        return service_stop();
    if (argc >= 2 && strcmp(argv[1], "--check") == 0) {
        if (argc == 2)
            return service_check(argv[0]);
        fputs("usage: keeperd --check\n", stderr);
        return 2;
    }

    int interval = kDefaultInterval;
    const char *tail = "";
    if (argc > 1 && !parse_interval(argv[1], &interval, &tail)) {
        world::print("usage: keeperd [INTERVAL]\n"
                     "  INTERVAL: seconds between cycles, a whole number from 0 to %d\n",
                     INT_MAX);
        fflush(stdout);
        return 2;
    }
    int refused = service_start();
    if (refused >= 0)
        return refused;
    if (*tail)
        world::print("keeperd: interval \"%s\" taken as %d; \"%s\" after it is ignored\n", argv[1],
                     interval, tail);

    // Whole lines reach the console at once, so the signal's line never
    // lands inside another; commands flush before they run.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    set_up_signals();

    keeperd_start(interval);
    // The record is optional: a path that can't be trusted costs the record,
    // never the housekeeping.
    const char *record = getenv("KEEPERD_STATUS");
    const char *refusal;
    if (record && *record) {
        if (status_file::take(record, &refusal))
            status::set_sink(status_file::write);
        else
            world::print("keeperd: KEEPERD_STATUS=%s refused (%s): no status record\n", record,
                         refusal);
    }
    for (;;) {
        keeperd_cycle();
        world::sleep_seconds(static_cast<unsigned>(interval));
    }
}
