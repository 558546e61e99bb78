// SPDX-License-Identifier: MIT
// keeperd-sim's events file: one event a line, each at a time of virtual
// time, written by hand. keeperd-sim(1) describes the format; parse_events()
// is its only reader.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Event {
    enum class Kind {
        kSet,          // nvram NAME=VALUE
        kUnset,        // nvram NAME
        kWan,          // the link of the port that vlan2ports names: number
        kPort,         // the link of port `unit`: number
        kInterface,    // NAME: speed, address, or gone
        kUsbPlug,      //
        kUsbUnplug,    //
        kUsbCounter,   // the counter set to `count`
        kUsbRate,      // the counter grows by `count` bytes a second
        kReset,        // the reset button: /proc/load_default holds 1
        kWpsStart,     // wps_proc_status=1 and /tmp/wps_running
        kWpsEnd,       // /tmp/wps_running gone, wps_proc_status=0
        kWpsAbort,     // /tmp/wps_running gone, wps_proc_status left at 1
        kPppUp,        // /tmp/ppp/link.NAME there
        kPppDown,      // /tmp/ppp/link.NAME gone
        kDhcpClient,   // udhcpc runs as `number`, its pid file for `unit` names it
        kDhcpStop,     // the client of `unit` ends; its pid file stays
        kDhcpRemove,   // the client of `unit` ends and its pid file goes
        kMdnsprGone,   // every mdnspr ends
        kMdnsprGrow,   // each mdnspr's memory figure grows by `number`
        kMdnsprMemory, // each mdnspr's memory figure is `number`
        kClock,        // the wall clock is set: `name` says to what
        kSigusr1,      // SIGUSR1 to keeperd
        kEnd,          // the run ends
    };

    int line = 0;     // in the file, from 1
    int64_t time = 0; // seconds of virtual time from the start
    Kind kind = Kind::kEnd;
    std::string text;  // the event as written, after its time
    std::string name;  // variable, interface, PPP interface
    std::string value; // variable's value
    int64_t number = 0;
    int unit = 0;
    uint64_t count = 0;
    // kInterface: a speed of -1 makes the request for the link settings
    // fail; an empty address is none.
    std::optional<int> speed;
    std::optional<std::string> address;
    bool gone = false;
};

struct ParseError {
    int line = 0;
    std::string message; // what was expected, and what was found
};

// Parses a whole events file. False on the first line that isn't an event,
// with `error` naming it.
bool parse_events(const std::string &text, std::vector<Event> *events, ParseError *error);

// "H:MM:SS" of a count of seconds.
std::string clock_text(int64_t seconds);

} // namespace sim
