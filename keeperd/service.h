// SPDX-License-Identifier: MIT
// keeperd as a service that a start script runs: what must hold before the
// first cycle, its pid file, the stop, and the check of the board.
#pragma once

// Exit statuses beyond 0 (done), 1 (failed) and 2 (usage).
enum {
    kExitNotRunning = 3,     // --stop: no keeperd held the pid file
    kExitAlreadyRunning = 4, // another keeperd holds the pid file
};

// Before the first cycle: refuses a KEEPERD_SHELL that is not root's or
// that others can write, and a KEEPERD_CONSOLE in a folder that others can
// write; takes the pid file that KEEPERD_PIDFILE names, when it is set;
// and, when KEEPERD_OUTPUT is set, makes that file or device our standard
// output and error. Gives -1 to go on, or the exit status, having said on
// standard error what was refused.
int service_start();

// keeperd --check: runs keeperd-check in our place, the one in the folder
// of `self` (our argv[0]) when it names one, else the first in PATH, under
// the trust rule. Gives 1, having said why on standard error, when there is
// none or it can't run.
int service_check(const char *self);

// keeperd --stop: ends the keeperd that holds the pid file of
// KEEPERD_PIDFILE (SIGTERM, SIGKILL 5 seconds later) and waits until it
// has ended. 0 when it ended, kExitNotRunning when none held the file, 1
// when it outlived SIGKILL by 5 seconds or the file was refused.
int service_stop();
