// SPDX-License-Identifier: MIT
// Everything the checks do to the world outside the process goes through
// these calls. The daemon links the POSIX implementation (world_posix.cpp);
// the tests link a scripted world that records each call in order.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "unique.h"

namespace world {

// printf to the console (standard output).
void print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// printf to standard error: a line about the board that keeperd needs
// (a missing kernel file or program), said once when the need starts to
// fail and once when it is met again.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Runs a command line through the shell and waits for it; a trailing "&"
// puts the started program in the background. The exit status is not kept.
// A line whose program (its first word) is not in PATH is not run, and said
// once (say()).
void shell(const char *command);

// What becomes of what a pipeline's commands say on standard error.
enum class Errors {
    kShown,   // it goes where ours goes
    kDropped, // it goes nowhere: keeperd has said once what they would say
};

// Runs a command line through the shell with its standard output connected
// to the returned stream; closing the stream waits for the command. An empty
// stream when the command can't be started.
Stream pipeline(const char *command, Errors errors = Errors::kShown);

// Opens a regular file (or a /proc attribute) for reading under the trust
// rule of trust.h; an empty stream when it can't be opened or isn't trusted.
Stream open_read(const char *path);

// Whether the kernel offers the file (a regular file of root's, as /proc's
// are), looked at under the trust rule without opening it.
bool kernel_file(const char *path);

// Whether a flag file is there: a regular file of root's or ours, reached
// under the trust rule. Nothing is opened, so a FIFO in its place can't
// block us.
bool present(const char *path);

// Seconds on a clock that setting the wall clock doesn't move, 64 bits wide
// on every target.
int64_t steady_seconds();

// Sleeps; a caught signal ends the sleep early.
void sleep_seconds(unsigned seconds);

// An AF_INET datagram socket for interface ioctls; empty when it can't be
// opened.
UniqueFd dgram_socket();

// An ioctl on a socket from dgram_socket(). Gives ioctl()'s result.
int ioctl(const UniqueFd &socket, unsigned long request, void *arg);

// Sends a signal to the process `pid` only while it is a running process of
// the program `name`: its command name is `name`, or it is a multi-call
// binary started as "busybox NAME". Never to pid 1 or below. 0 when sent,
// -1 with errno otherwise (ESRCH for no such process of that program).
int signal_program(pid_t pid, const char *name, int signal);

// One message to the system log under the default identity and facility.
void syslog(int priority, const char *message);

} // namespace world
