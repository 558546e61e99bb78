// SPDX-License-Identifier: MIT
// A scripted stand-in for everything outside the daemon: the world:: calls
// and the platform libraries. The checks' tests set up files, command
// outputs, nvram variables, port states and interfaces, run a check, and
// compare `trace`, the ordered record of everything the check did, with
// what it must do; keeperd-sim changes the world as its events say and
// prints the trace as it grows.
//
// Trace entries, one per action:
//   "print:TEXT"             what one print call wrote, exactly
//   "say:TEXT"               what one line on standard error said, exactly
//   "sh:COMMAND"             a shell command
//   "pipe:COMMAND"           a shell pipeline started
//   "pipe-quiet:COMMAND"     one whose standard error is dropped
//   "eval:ARGS >OUTPUT"      _eval; arguments joined by blanks, an empty or
//                            blank-holding one in single quotes; a timeout
//                            other than 0 or a pid place is added at the end
//   "kill:PID SIGNAME"       a signal sent (only to a running process of the
//                            program it was meant for)
//   "syslog:PRIORITY TEXT"   a system log message, newlines shown as \n
//   "gpio:connect PIN DIR", "gpio:out MASK VALUE", "gpio:disconnect PIN",
//   "gpio:blink PIN LEVEL"
//   "nvram:set NAME=VALUE", "nvram:unset NAME", "nvram:commit"
//   "sleep:SECONDS"
// Reads (files, variables, the clock, ioctls) are not recorded.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ScriptedInterface {
    // Link speed that ETHTOOL_GSET reports; none makes the request fail.
    std::optional<uint16_t> speed = 1000;
    // Dotted IPv4 address that SIOCGIFADDR reports; none makes it fail.
    std::optional<std::string> ipv4;
};

struct ScriptedWorld {
    std::vector<std::string> trace;

    // Files that open_read, present and file2str find, with their content.
    std::map<std::string, std::string> files;
    // Kernel files that the kernel doesn't offer (kernel_file); any other
    // is there.
    std::set<std::string> missing_kernel_files;
    // Running processes by pid, with the program each runs.
    std::map<int, std::string> processes;
    // Output of each pipeline; none means it can't be started. A pipeline
    // that is not listed starts and prints nothing.
    std::map<std::string, std::optional<std::string>> pipelines;
    std::map<std::string, std::string> nvram;
    // The nvram write ("nvram:set NAME=VALUE", "nvram:commit") that fails,
    // with nvram_error, and isn't recorded.
    std::string nvram_fails;
    int nvram_error = 0;
    // get_port_linkstatus results; a port not listed gives -1.
    std::map<int, int> port_link;
    // Every GPIO call fails (gives -1), as for an LED that can't be written;
    // the calls are still recorded.
    bool gpio_fails = false;
    std::map<std::string, ScriptedInterface> interfaces;
    bool socket_fails = false;
    // The steady clock, in seconds.
    int64_t clock = 0;

    // Called after each recorded action, so that a test can change the world
    // while a check runs (a file that appears once a command has run). A
    // pipeline's output is looked up after the call, so the call may set it.
    std::function<void(const std::string &entry)> on_action;
    // Called after a sleep is recorded, with its length: keeperd-sim lets
    // that much virtual time pass.
    std::function<void(unsigned seconds)> on_sleep;

    // Interface requests seen, "SIOCGIFADDR br0" and the like, in order.
    std::vector<std::string> ioctls;
};

// The world every world:: and platform call of the test binary meets.
ScriptedWorld &world_script();

// Empties the world and puts every check's state back to start-up.
void reset_world();

// Frees the values and streams handed out to the checks, which need them
// only until the check that asked for them returns: between cycles.
void release_handed();
