// SPDX-License-Identifier: MIT
// The cycle as a whole: every check in its place, in the fixed order.

#include "checks.h"
#include "scripted.h"

namespace {

using CycleTest = Scripted;

const char kMemoryPipeline[] = "pipe:ps | grep ' mdnspr ' | grep -v grep | awk '{print $3}'";
const char kUsbPipeline[] = "pipe:cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'";
const Trace kUsbAbsent = {kUsbPipeline, "gpio:connect 4 1", "gpio:out 16 16", "gpio:disconnect 4"};

Trace concat(std::initializer_list<Trace> parts) {
    Trace all;
    for (const Trace &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(CycleTest, RunsEveryCheckInOrder) {
    w.clock = 1000000;
    w.nvram = {{"vlan2ports", "4 0"}, {"DeviceURL", "R"}};
    w.port_link[4] = 1;
    w.interfaces["br0"].ipv4 = "192.168.1.1";

    // The first cycle starts the announcers and takes the first link state
    // without a word; the DNS check counts its first connected cycle.
    keeperd_cycle();
    EXPECT_EQ(w.trace,
              concat({{kMemoryPipeline, "print:br0 ip is 192.168.1.1\n",
                       "print:mdnspr 192.168.1.1 'R' 'R' _http._tcp. 80 &\n",
                       "sh:mdnspr 192.168.1.1 'R' 'R' _http._tcp. 80 &", "sh:/bin/v-exo_nmbd.sh"},
                      kUsbAbsent}));

    for (int n = 2; n <= 101; ++n)
        keeperd_cycle();
    EXPECT_EQ(dns_count, 101);

    // Cycle 102: every check has something to do.
    w.trace.clear();
    w.files["/proc/load_default"] = "1";
    w.nvram["wps_proc_status"] = "1";
    w.port_link[4] = 2;
    w.clock += 3600;
    keeperd_cycle();

    ASSERT_FALSE(w.trace.empty());
    std::string dns_line = w.trace.back();
    w.trace.pop_back();
    EXPECT_EQ(w.trace,
              concat({{"print:Going to restore default\n", "sh:vx_gpio blink 3 0",
                       "nvram:set restore_defaults=1", "nvram:commit", "sleep:2", "sh:reboot"},
                      {kMemoryPipeline},
                      {"print:wan port link UP\n", "syslog:6 WAN Link UP\\n",
                       "eval:rc connect >/dev/console"},
                      {"print:\nStop WPS LED abnormal blinking\n\n", "nvram:unset wps_proc_status"},
                      kUsbAbsent,
                      {"sh:killall -9 dnsmasq", "sh:sleep 1",
                       "sh:/usr/sbin/dnsmasq -r /tmp/resolv.conf&"}}));
    // The trace line carries the source line of its print, which only the
    // source knows; the rest is fixed.
    const std::string head = "print:[restart_dns_daemon,";
    const std::string tail = "]wan is connected, wait about 300s, restart dnsmasq daemon\n";
    ASSERT_GT(dns_line.size(), head.size() + tail.size()) << dns_line;
    std::string line_number =
        dns_line.substr(head.size(), dns_line.size() - head.size() - tail.size());
    EXPECT_TRUE(dns_line.compare(0, head.size(), head) == 0 &&
                dns_line.compare(dns_line.size() - tail.size(), tail.size(), tail) == 0 &&
                line_number.find_first_not_of("0123456789") == std::string::npos)
        << dns_line;
}

} // namespace
