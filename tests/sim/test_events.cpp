// SPDX-License-Identifier: MIT
// keeperd-sim's events file: what each line becomes, and what a line that
// isn't an event is told.

#include <gtest/gtest.h>

#include "events.h"

namespace {

using sim::Event;
using Kind = sim::Event::Kind;

// Appends the newline a file line would end with, then expects the parse to succeed with exactly
// one event; the default Event returned when none came lets the caller read fields without
// indexing an empty vector.
Event one(const std::string &line) {
    std::vector<Event> events;
    sim::ParseError error;
    EXPECT_TRUE(sim::parse_events(line + "\n", &events, &error)) << line << ": " << error.message;
    EXPECT_EQ(events.size(), 1u) << line;
    return events.empty() ? Event() : events[0];
}

TEST(EventsFile, TimesAbsoluteAndRelative) {
    struct Case {
        const char *time;
        int64_t seconds;
    };
    // Hours are not capped at 24: 100:00:01 is 100 × 3600 + 1 = 360001 seconds, and M:SS gives
    // 1:30 as 90, the same as plain 90.
    const Case cases[] = {{"0", 0},          {"90", 90},          {"1:30", 90},
                          {"2:00:00", 7200}, {"24:00:00", 86400}, {"100:00:01", 360001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(one(std::string(c.time) + " sigusr1").time, c.seconds);
    }
    // Comment and blank lines produce no event, leading spaces and a CRLF ending are accepted, and
    // a "+" time counts from the previous event: 10, then 10 + 5 = 15, then 15 + 60 = 75.
    std::vector<Event> events;
    sim::ParseError error;
    ASSERT_TRUE(
        sim::parse_events("# a comment\n\n  10 reset\n+5 sigusr1\r\n+1:00 end\n", &events, &error))
        << error.message;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].time, 10);
    EXPECT_EQ(events[0].line, 3);
    EXPECT_EQ(events[1].time, 15);
    EXPECT_EQ(events[2].time, 75);
    EXPECT_EQ(events[2].kind, Kind::kEnd);
}

TEST(EventsFile, EachEventWithItsArguments) {
    // The value runs to the end of the line, so the double space and the trailing space both stay;
    // `text` is the line without its time.
    Event e = one("0 set DeviceURL=Bob's  router ");
    EXPECT_EQ(e.kind, Kind::kSet);
    EXPECT_EQ(e.name, "DeviceURL");
    EXPECT_EQ(e.value, "Bob's  router ") << "the value is the rest of the line";
    EXPECT_EQ(e.text, "set DeviceURL=Bob's  router ");
    EXPECT_EQ(one("0 set wps_proc_status=").value, "");

    e = one("0 unset wan_proto");
    EXPECT_EQ(e.kind, Kind::kUnset);
    EXPECT_EQ(e.name, "wan_proto");

    struct Link {
        const char *line;
        Kind kind;
        int64_t state;
    };
    // Words map to link states (up 1, down 0, unknown -1), and a bare number is kept as given, as
    // 2 shows.
    for (const Link &l : {Link{"0 wan up", Kind::kWan, 1}, Link{"0 wan down", Kind::kWan, 0},
                          Link{"0 wan unknown", Kind::kWan, -1}, Link{"0 wan 2", Kind::kWan, 2},
                          Link{"0 port 3 down", Kind::kPort, 0}}) {
        SCOPED_TRACE(l.line);
        e = one(l.line);
        EXPECT_EQ(e.kind, l.kind);
        EXPECT_EQ(e.number, l.state);
    }
    EXPECT_EQ(one("0 port 3 down").unit, 3);

    e = one("0 interface eth0 speed 1000 address 10.0.2.15");
    EXPECT_EQ(e.kind, Kind::kInterface);
    EXPECT_EQ(e.name, "eth0");
    EXPECT_EQ(e.speed, 1000);
    EXPECT_EQ(e.address, "10.0.2.15");
    // The two options may come in either order; "unknown" speed is -1 and "none" address is empty.
    e = one("0 interface eth0 address none speed unknown");
    EXPECT_EQ(e.speed, -1);
    EXPECT_EQ(e.address, "");
    e = one("0 interface br0 address 192.168.1.1");
    // A speed that is not given stays 0, which tells it apart from the -1 of "unknown".
    EXPECT_FALSE(e.speed);
    EXPECT_TRUE(one("0 interface eth0 gone").gone);

    EXPECT_EQ(one("0 usb plug").kind, Kind::kUsbPlug);
    EXPECT_EQ(one("0 usb unplug").kind, Kind::kUsbUnplug);
    // The largest uint64_t value must parse without overflowing.
    e = one("0 usb counter 18446744073709551615");
    EXPECT_EQ(e.kind, Kind::kUsbCounter);
    EXPECT_EQ(e.count, UINT64_MAX);
    EXPECT_EQ(one("0 usb rate 1048576").count, 1048576u);

    EXPECT_EQ(one("0 reset").kind, Kind::kReset);
    EXPECT_EQ(one("0 wps start").kind, Kind::kWpsStart);
    EXPECT_EQ(one("0 wps end").kind, Kind::kWpsEnd);
    EXPECT_EQ(one("0 wps abort").kind, Kind::kWpsAbort);
    e = one("0 ppp up ppp0");
    EXPECT_EQ(e.kind, Kind::kPppUp);
    EXPECT_EQ(e.name, "ppp0");
    EXPECT_EQ(one("0 ppp down ppp0").kind, Kind::kPppDown);

    // Without "unit N" the unit is 0.
    e = one("0 dhcp-client 1234");
    EXPECT_EQ(e.kind, Kind::kDhcpClient);
    EXPECT_EQ(e.number, 1234);
    EXPECT_EQ(e.unit, 0);
    EXPECT_EQ(one("0 dhcp-client 77 unit 1").unit, 1);
    EXPECT_EQ(one("0 dhcp-client stop").kind, Kind::kDhcpStop);
    EXPECT_EQ(one("0 dhcp-client remove unit 2").kind, Kind::kDhcpRemove);

    EXPECT_EQ(one("0 mdnspr gone").kind, Kind::kMdnsprGone);
    e = one("0 mdnspr grow 60");
    EXPECT_EQ(e.kind, Kind::kMdnsprGrow);
    EXPECT_EQ(e.number, 60);
    EXPECT_EQ(one("0 mdnspr memory 4000").kind, Kind::kMdnsprMemory);

    // The clock takes an absolute date and time or a signed offset in seconds; both forms give
    // kClock.
    EXPECT_EQ(one("0 clock 2038-01-19 03:14:08").kind, Kind::kClock);
    EXPECT_EQ(one("0 clock -86400").kind, Kind::kClock);
    EXPECT_EQ(one("0 sigusr1").kind, Kind::kSigusr1);
}

// An error names the line and what was expected there.
TEST(EventsFile, ErrorNamesTheLineAndWhatWasExpected) {
    struct Case {
        const char *text;
        int line;
        const char *message;
    };
    // Each case gives the line that `error.line` must report and the exact message: a time needs
    // two-digit minutes and seconds below 60 and at most three parts, times may not go backwards
    // (the earlier time's line is named), and nothing may follow an end.
    const Case cases[] = {
        {"0 reset\nnoon reset\n", 2,
         "expected a time (SECONDS, M:SS or H:MM:SS, or + and one of them), got 'noon'"},
        {"1:5 reset\n", 1,
         "expected a time (SECONDS, M:SS or H:MM:SS, or + and one of them), got '1:5'"},
        {"1:60 reset\n", 1,
         "expected a time (SECONDS, M:SS or H:MM:SS, or + and one of them), got '1:60'"},
        {"1:00:00:00 reset\n", 1,
         "expected a time (SECONDS, M:SS or H:MM:SS, or + and one of them), got '1:00:00:00'"},
        {"10 reset\n# later\n5 reset\n", 3, "expected a time from 0:00:10 on (line 1), got '5'"},
        {"10\n", 1,
         "expected an event after the time: set, unset, wan, port, interface, usb, reset, wps, "
         "ppp, dhcp-client, mdnspr, clock, sigusr1 or end, got '10'"},
        {"0 reboot\n", 1,
         "expected an event: set, unset, wan, port, interface, usb, reset, wps, ppp, dhcp-client, "
         "mdnspr, clock, sigusr1 or end, got 'reboot'"},
        {"0 set wan_proto\n", 1, "expected set NAME=VALUE, got 'set wan_proto'"},
        {"0 set =dhcp\n", 1, "expected set NAME=VALUE, got 'set =dhcp'"},
        {"0 unset a b\n", 1, "expected unset NAME, got 'unset a b'"},
        {"0 wan sideways\n", 1,
         "expected wan and up, down, unknown or a link state number, got 'wan sideways'"},
        {"0 port x up\n", 1,
         "expected port NUMBER and up, down, unknown or a link state number, got 'port x up'"},
        {"0 interface eth0 speed fast\n", 1,
         "expected a speed from 0 to 65535 or unknown, got 'fast'"},
        {"0 interface eth0 address 10.0.2\n", 1,
         "expected an IPv4 address A.B.C.D or none, got '10.0.2'"},
        {"0 interface eth0\n", 1,
         "expected interface NAME [speed N|unknown] [address A.B.C.D|none], or interface NAME "
         "gone, got 'interface eth0'"},
        {"0 usb counter -1\n", 1, "expected a whole number of bytes, got '-1'"},
        {"0 usb plugged\n", 1,
         "expected usb plug, usb unplug, usb counter N or usb rate BYTES-PER-SECOND, got 'usb "
         "plugged'"},
        {"0 reset now\n", 1, "expected reset alone, got 'reset now'"},
        {"0 dhcp-client 1\n", 1, "expected a pid from 2 up, stop or remove, got '1'"},
        {"0 dhcp-client 99 unit\n", 1,
         "expected dhcp-client PID, dhcp-client stop or dhcp-client remove, each with unit N or "
         "without (unit 0), got 'dhcp-client 99 unit'"},
        {"0 mdnspr grow lots\n", 1, "expected a whole number of KB, got 'lots'"},
        {"0 clock yesterday\n", 1,
         "expected clock YYYY-MM-DD HH:MM:SS, clock +SECONDS or clock -SECONDS, got 'clock "
         "yesterday'"},
        {"0 end\n1 reset\n", 2, "expected nothing after the end (line 1), got '1 reset'"},
    };
    // Every case must fail, and both the line and the message must match exactly.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Event> events;
        sim::ParseError error;
        EXPECT_FALSE(sim::parse_events(c.text, &events, &error));
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(EventsFile, ClockText) {
    // Hours do not wrap at a day: 86400 seconds prints as 24:00:00.
    EXPECT_EQ(sim::clock_text(0), "0:00:00");
    EXPECT_EQ(sim::clock_text(3599), "0:59:59");
    EXPECT_EQ(sim::clock_text(86400), "24:00:00");
}

} // namespace
