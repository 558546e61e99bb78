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

// Runs a command line through the shell and waits for it; a trailing "&"
// puts the started program in the background. The exit status is not kept.
void shell(const char *command);

// Runs a command line through the shell with its standard output connected
// to the returned stream; closing the stream waits for the command. An empty
// stream when the command can't be started.
Stream pipeline(const char *command);

// Opens a file for reading; an empty stream when it can't be opened.
Stream open_read(const char *path);

// Seconds since the epoch, 64 bits wide on every target.
int64_t now();

// Sleeps; a caught signal ends the sleep early.
void sleep_seconds(unsigned seconds);

// An AF_INET datagram socket for interface ioctls; empty when it can't be
// opened.
UniqueFd dgram_socket();

// An ioctl on a socket from dgram_socket(). Gives ioctl()'s result.
int ioctl(const UniqueFd &socket, unsigned long request, void *arg);

// Sends a signal to a process. Gives kill()'s result.
int kill(pid_t pid, int signal);

// One message to the system log under the default identity and facility.
void syslog(int priority, const char *message);

} // namespace world
