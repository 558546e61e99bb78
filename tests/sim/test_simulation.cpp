// SPDX-License-Identifier: MIT
// keeperd-sim's router: keeperd's checks through a few hand-written days,
// on virtual time.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "simulation.h"

namespace {

using Lines = std::vector<std::string>;

// A router with a DHCP WAN on port 4, its client running, br0 up.
const std::string kRouter = "0 set vlan2ports=4 3 2 1 0 5*\n"
                            "0 set wan_proto=dhcp\n"
                            "0 set wan0_proto=dhcp\n"
                            "0 set wan0_ifname=eth0\n"
                            "0 set DeviceURL=router\n"
                            "0 interface br0 address 192.168.1.1\n"
                            "0 interface eth0 speed 1000 address 10.0.2.15\n"
                            "0 dhcp-client 1234\n"
                            "0 wan up\n";

// The trace of a run, a line each; with `kinds`, only the lines of those
// kinds ("console", "run", ...), each without its kind.
Lines simulate(const std::string &text, sim::Options options = {}, const Lines &kinds = {}) {
    // Parses `text`, runs the simulation into a memory stream and splits what was written into
    // lines at each '\n'.
    std::vector<sim::Event> events;
    sim::ParseError error;
    EXPECT_TRUE(sim::parse_events(text, &events, &error)) << error.line << ": " << error.message;
    char *buffer = nullptr;
    size_t size = 0;
    // open_memstream grows `buffer` as the simulation writes; `buffer` and `size` hold the final
    // text only after fclose, and the buffer is then the caller's to free.
    FILE *out = open_memstream(&buffer, &size);
    EXPECT_TRUE(sim::simulate(events, options, out, &error)) << error.message;
    fclose(out);
    std::string all(buffer, size);
    free(buffer);
    Lines lines;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end - at);
        at = end + 1;
        if (kinds.empty()) {
            lines.push_back(line);
            continue;
        }
        // "H:MM:SS #CYCLE KIND TEXT"
        size_t kind_at = line.find(' ', line.find(' ') + 1) + 1;
        size_t text_at = line.find(' ', kind_at);
        std::string kind = line.substr(kind_at, text_at - kind_at);
        if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end())
            lines.push_back(line.substr(0, kind_at) + line.substr(text_at + 1));
    }
    return lines;
}

TEST(Simulation, CyclesOnVirtualTimeWithTheirActions) {
    // Cycles come every 3 seconds from #1 at 0:00:00, so cycle N starts at 3(N - 1) seconds. The
    // wan down at 0:20 falls in cycle #7, which began at 0:18, and is acted on in #8 at 0:21. The
    // wan up at 0:30 coincides with the start of #11.
    Lines trace = simulate(kRouter + "0:20 wan down\n0:30 wan up\n0:31 end\n", {},
                           {"console", "run", "syslog", "signal", "event"});
    const Lines expected_from_20 = {
        "0:00:20 #7 wan down",
        "0:00:21 #8 wan port link DOWN",
        "0:00:21 #8 6 WAN Link DOWN\\n",
        "0:00:21 #8 ipv6cmd -d -c 0",
        "0:00:21 #8 1234 SIGUSR2",
        "0:00:30 #10 wan up",
        "0:00:30 #11 wan port link UP",
        "0:00:30 #11 6 WAN Link UP\\n",
        "0:00:30 #11 ipv6cmd -d -c 1800",
        "0:00:30 #11 1234 SIGUSR1",
        "0:00:31 #11 end",
    };
    ASSERT_GE(trace.size(), expected_from_20.size());
    // Only the tail of the trace is compared, from the wan down event to the end event.
    EXPECT_EQ(Lines(trace.end() - expected_from_20.size(), trace.end()), expected_from_20);
    // With the filter, the first nine lines (as many as kRouter has events) come before cycle #1's
    // first console line.
    EXPECT_EQ(trace[9], "0:00:00 #1 br0 ip is 192.168.1.1");
    // Every action of a cycle: the first has them all.
    Lines first = simulate(kRouter + "0:01 end\n");
    // Unfiltered, skipping nine lines and dropping the last (the end event) leaves cycle #1's
    // actions in order, each line still carrying its kind.
    EXPECT_EQ(Lines(first.begin() + 9, first.end() - 1),
              (Lines{"0:00:00 #1 pipe ps | grep ' mdnspr ' | grep -v grep | awk '{print $3}'",
                     "0:00:00 #1 console br0 ip is 192.168.1.1",
                     "0:00:00 #1 console mdnspr 192.168.1.1 'router' 'router' _http._tcp. 80 &",
                     "0:00:00 #1 run mdnspr 192.168.1.1 'router' 'router' _http._tcp. 80 &",
                     "0:00:00 #1 run /bin/v-exo_nmbd.sh",
                     "0:00:00 #1 pipe cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'",
                     "0:00:00 #1 gpio connect 4 1", "0:00:00 #1 gpio out 16 16",
                     "0:00:00 #1 gpio disconnect 4"}));
}

// SIGUSR1 prints its line; in the sleep it starts the next cycle at once,
// in the reset's pause it cuts the pause short. The reboot starts keeperd
// afresh.
TEST(Simulation, SignalEndsTheSleepAndTheResetPauseAndTheRebootStartsAfresh) {
    // After the signal at 0:00:10 the cycles come at 0:00:10 + 3N: cycle 22
    // at 0:01:01.
    Lines trace = simulate(kRouter + "0:10 sigusr1\n1:01 reset\n1:02 sigusr1\n1:06 end\n", {},
                           {"console", "run", "sleep", "router"});
    // The sigusr1 at 0:10 arrives during cycle #4 (started at 0:09), and #5 starts at 0:10 instead
    // of 0:12. From there #5 + 17 = #22 starts at 0:10 + 51 s = 1:01, when the reset comes; the
    // sigusr1 at 1:02 cuts the reset's pause short. After the reboot, cycle numbering starts again
    // at #1.
    const Lines expected = {
        "0:00:10 #4 Security mode has changed.",
        "0:01:01 #22 Going to restore default",
        "0:01:01 #22 vx_gpio blink 3 0",
        "0:01:01 #22 2",
        "0:01:02 #22 Security mode has changed.",
        "0:01:02 #22 reboot",
        "0:01:02 #22 reboot: the router starts again, and keeperd with it",
        "0:01:05 #1 br0 ip is 192.168.1.1",
        "0:01:05 #1 mdnspr 192.168.1.1 'router' 'router' _http._tcp. 80 &",
        "0:01:05 #1 mdnspr 192.168.1.1 'router' 'router' _http._tcp. 80 &",
        "0:01:05 #1 /bin/v-exo_nmbd.sh",
    };
    // The first four lines are cycle #1's console and run lines, the same four that open the
    // unfiltered listing above.
    Lines tail(trace.begin() + 4, trace.end());
    EXPECT_EQ(tail, expected);
    // The cycle after the signal starts at its time: 0:00:10, not 0:00:12.
    Lines cycles = simulate(kRouter + "0:10 sigusr1\n0:14 end\n", {}, {"pipe"});
    EXPECT_NE(std::find(cycles.begin(), cycles.end(),
                        "0:00:10 #5 cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'"),
              cycles.end());
    EXPECT_NE(std::find(cycles.begin(), cycles.end(),
                        "0:00:13 #6 cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'"),
              cycles.end());
}

// Setting the wall clock changes nothing keeperd does: its periods run on
// a clock the wall clock doesn't move.
TEST(Simulation, WallClockSetChangesNothing) {
    const Lines kinds = {"console", "run", "pipe", "signal"};
    // The same events with and without four clock changes (backwards, to an absolute date,
    // forwards) must give identical traces for these kinds.
    Lines plain = simulate(kRouter + "0:30 set DeviceURL=kitchen\n2:00:00 end\n", {}, kinds);
    Lines with_clock = simulate(kRouter + "0:20 clock -86400\n0:30 set DeviceURL=kitchen\n"
                                          "0:40 clock 2038-01-19 03:14:08\n1:00 clock +7200\n"
                                          "2:00:00 end\n",
                                {}, kinds);
    EXPECT_EQ(with_clock, plain);
    // The name change is acted on at the announcer's next turn, more than
    // 10 seconds after its last: every fourth cycle.
    EXPECT_NE(std::find(plain.begin(), plain.end(),
                        "0:00:36 #13 mdnspr 192.168.1.1 'kitchen' 'kitchen' _http._tcp. 80 &"),
              plain.end());
    // The old announcer is killed once only, in the same cycle the new name is announced in: cycle
    // #13 at 36 s is 3(13 - 1), a multiple of the 12 seconds that four cycles take.
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "0:00:36 #13 killall mdnspr"), 1);
}

TEST(Simulation, UsbTrafficAsARateOrCounterBlinksTheLed) {
    // The plug at 0:10 is first seen in #5 at 0:12, and the unplug at 0:50 in #18 at 0:51. The
    // counter event's starting point of 10,000,000 is what 1,000,000 bytes a second adds up to
    // over the ten seconds from 0:20 to 0:30.
    Lines trace = simulate(kRouter + "0:10 usb plug\n0:20 usb rate 1000000\n0:30 usb rate 0\n"
                                     "0:40 usb counter 90000000\n0:50 usb unplug\n0:55 end\n",
                           {.interval = 3, .status = true}, {"status"});
    // Only the status lines that report the USB LED are kept; other status fields are dropped.
    Lines led;
    for (const std::string &line : trace) {
        if (line.find(" usb_led=") != std::string::npos)
            led.push_back(line);
    }
    EXPECT_EQ(led, (Lines{
                       "0:00:00 #1 usb_led=steady high (no device)",
                       "0:00:12 #5 usb_led=steady low (idle)",
                       // One second of traffic, then three a cycle.
                       "0:00:21 #8 usb_led=blink level 6",
                       "0:00:24 #9 usb_led=blink level 8",
                       "0:00:33 #12 usb_led=steady low (idle)",
                       // From 10,000,000 to 90,000,000.
                       "0:00:42 #15 usb_led=blink level 12",
                       "0:00:45 #16 usb_led=steady low (idle)",
                       "0:00:51 #18 usb_led=steady high (no device)",
                   }));
}

// An announcer that grows by 50 KB or more between two hourly checks is
// killed and started again.
TEST(Simulation, AnnouncerThatGrowsIsStartedAgain) {
    // The growth of 60 KB at 1:30:00 reaches the threshold, and at the next hourly check, cycle
    // 7200 / 3 + 1 = 2401 at 2:00:00, the announcer is killed and started again.
    Lines trace = simulate(kRouter + "1:30:00 mdnspr grow 60\n2:01:00 end\n",
                           {.interval = 3, .status = true}, {"run", "status"});
    Lines growth;
    // Cycle #1's start of the announcer is left out, so only the restart's lines remain.
    for (const std::string &line : trace) {
        if ((line.find("mdnspr") != std::string::npos ||
             line.find("announce=") != std::string::npos) &&
            line.find(" #1 ") == std::string::npos)
            growth.push_back(line);
    }
    EXPECT_EQ(growth, (Lines{"2:00:00 #2401 killall mdnspr", "2:00:00 #2401 killall mdnspr",
                             "2:00:00 #2401 mdnspr 192.168.1.1 'router' 'router' _http._tcp. 80 &",
                             "2:00:00 #2401 announce=memory growth: 'router' at 192.168.1.1"}));
}

TEST(Simulation, DhcpClientThatEndedIsNotSignalled) {
    // The client stops at 0:10, so the SIGUSR2 for the wan down at 0:20 (seen in #8 at 0:21) is
    // withheld because pid 1234 no longer runs. After the removal at 0:30, the SIGUSR1 for the wan
    // up at 0:40 (seen in #15 at 0:42) is withheld because the pid file cannot be read.
    Lines trace = simulate(kRouter + "0:10 dhcp-client stop\n0:20 wan down\n"
                                     "0:30 dhcp-client remove\n0:40 wan up\n0:43 end\n",
                           {.interval = 3, .status = true}, {"signal", "status"});
    Lines signals;
    for (const std::string &line : trace) {
        if (line.find("SIGUSR") != std::string::npos)
            signals.push_back(line);
    }
    EXPECT_EQ(signals,
              (Lines{"0:00:21 #8 dhcp_signal=SIGUSR2 not sent: 1234 is no running udhcpc",
                     "0:00:42 #15 dhcp_signal=SIGUSR1 not sent: /var/run/udhcpc0.pid can't be "
                     "read"}));
}

TEST(Simulation, StaleWpsIndicationIsCleared) {
    Lines trace = simulate(kRouter + "0:10 wps start\n0:20 wps end\n0:30 wps start\n"
                                     "0:40 wps abort\n0:50 end\n",
                           {}, {"console", "nvram"});
    // Neither the completed WPS run (0:10 to 0:20) nor the second start produces any console or
    // nvram line; only after the abort at 0:40 is the indication cleared, in #15 at 0:42.
    EXPECT_EQ(trace, (Lines{"0:00:00 #1 br0 ip is 192.168.1.1",
                            "0:00:00 #1 mdnspr 192.168.1.1 'router' 'router' _http._tcp. 80 &",
                            "0:00:42 #15 ", "0:00:42 #15 Stop WPS LED abnormal blinking",
                            "0:00:42 #15 ", "0:00:42 #15 unset wps_proc_status"}));
}

// A PPP WAN counts as connected while its link file is there; dnsmasq is
// restarted on the 102nd connected cycle in a row.
TEST(Simulation, PppLinkFileCountsTowardsTheDnsRestart) {
    const std::string ppp = kRouter + "0 set wan0_proto=pppoe\n0 set wan0_pppoe_ifname=ppp0\n";
    // Without "ppp up" the WAN never counts as connected, so over 11 minutes no dnsmasq restart
    // happens.
    Lines down = simulate(ppp + "11:00 end\n", {}, {"run"});
    EXPECT_EQ(std::count_if(down.begin(), down.end(),
                            [](const std::string &l) { return l.find("dnsmasq") != l.npos; }),
              0);
    Lines up = simulate(ppp + "0 ppp up ppp0\n10:10 end\n", {}, {"run"});
    Lines restarts;
    for (const std::string &line : up) {
        if (line.find("dnsmasq") != std::string::npos)
            restarts.push_back(line);
    }
    // Cycle #102 starts at 3 × 101 = 303 s, which is 0:05:03; the count then starts over, and the
    // restart recurs at #204, 3 × 203 = 609 s, which is 0:10:09.
    EXPECT_EQ(restarts, (Lines{"0:05:03 #102 killall -9 dnsmasq",
                               "0:05:03 #102 /usr/sbin/dnsmasq -r /tmp/resolv.conf&",
                               "0:10:09 #204 killall -9 dnsmasq",
                               "0:10:09 #204 /usr/sbin/dnsmasq -r /tmp/resolv.conf&"}));
}

TEST(Simulation, WanLinkWithoutAWanPortIsAnError) {
    std::vector<sim::Event> events;
    sim::ParseError error;
    ASSERT_TRUE(sim::parse_events("0 set vlan2ports=4\n0:10 unset vlan2ports\n0:20 wan down\n",
                                  &events, &error));
    // Only the error matters here, so the trace goes to /dev/null.
    FILE *out = fopen("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(sim::simulate(events, {}, out, &error));
    fclose(out);
    EXPECT_EQ(error.line, 3);
    EXPECT_EQ(error.message, "wan: vlan2ports names no WAN port at 0:00:20; expected a set "
                             "vlan2ports=PORTS before it");
}

} // namespace
