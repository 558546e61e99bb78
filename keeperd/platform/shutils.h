// SPDX-License-Identifier: MIT
// Command runner, file reader and switch port state (libshared on the router).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Runs argv[0], looked up in PATH, with the null-terminated argument vector,
// without a shell. `path` names where the command's output and errors go:
// ">/dev/console" appends to the console device, ">>FILE" appends to FILE,
// ">FILE" truncates it, null leaves the caller's own. With a null `ppid` it
// returns when the command has ended, giving its wait status; a timeout
// above 0 kills the command with SIGKILL after that many seconds. With a
// `ppid` it stores the child's pid there and returns 0 at once; the caller
// reaps the child. -1 when the command or its output can't be started.
int _eval(char *const argv[], const char *path, int timeout, int *ppid);

// Whole content of a file as a newly allocated string the caller frees with
// free(), or null when the file can't be read. Files that report a size of
// 0, as in /proc, are read to their end.
char *file2str(const char *path);

// Link state of a switch port: 1 when the link is up, 0 when it is down, -1
// when the state can't be read, as for an unmapped port or an interface that
// is administratively down; the daemon then keeps its last known state.
int get_port_linkstatus(int port);

#ifdef __cplusplus
}
#endif
