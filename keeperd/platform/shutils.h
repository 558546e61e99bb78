// Command runner, file reader and switch port state (libshared on the router).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Runs argv[0] with the null-terminated argument vector, without a shell.
// `path` names where the command's output goes (">/dev/console" appends to
// the console device; null leaves the daemon's own output). With a null
// `ppid` and a timeout of 0 it returns when the command has ended, giving its
// wait status; with a timeout it kills the command after that many seconds;
// with a `ppid` it stores the child's pid there and returns at once.
// -1 when the command could not be started.
int _eval(char *const argv[], const char *path, int timeout, int *ppid);

// Whole content of a file as a newly allocated string the caller frees with
// free(), or null when the file can't be read.
char *file2str(const char *path);

// Link state of a switch port: 1 when the link is up, 0 when it is down, -1
// when the state can't be read.
int get_port_linkstatus(int port);

#ifdef __cplusplus
}
#endif
