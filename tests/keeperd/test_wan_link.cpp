// SPDX-License-Identifier: MIT
#include "checks.h"
#include "scripted.h"

namespace {

// read_link scripts this port, the first entry of the vlan2ports value set up below.
constexpr int kWanPort = 4;
// Each report prints one line and writes one syslog entry. The syslog entry is recorded with the
// newline escaped.
const std::string kUp = "print:wan port link UP\n";
const std::string kDown = "print:wan port link DOWN\n";
const std::string kLogUp = "syslog:6 WAN Link UP\\n";
const std::string kLogDown = "syslog:6 WAN Link DOWN\\n";

// A router with a static and a DHCP configuration for unit 0 and the IPv6
// daemon in use; each test picks the protocol.
class WanLink : public Scripted {
  protected:
    // The pid file names 1234, and several pids are listed as running udhcpc so that the DHCP
    // tests can tell a running client from other pid-file contents.
    void SetUp() override {
        Scripted::SetUp();
        w.nvram["vlan2ports"] = "4 3 2 1 0 5*";
        w.nvram["wan0_ifname"] = "eth1";
        w.nvram["wan0_ipaddr"] = "10.0.0.2";
        w.nvram["wan0_netmask"] = "255.255.255.0";
        w.nvram["wan0_gateway"] = "10.0.0.1";
        w.nvram["wan_ipv6_mode"] = "1";
        w.files["/var/run/udhcpc0.pid"] = "1234\n";
        for (int pid : {1234, 4321, 77, 56, 999})
            w.processes[pid] = "udhcpc";
    }

    // Returns only what this one check did, since the trace is cleared first.
    Trace read_link(int state) {
        w.trace.clear();
        w.port_link[kWanPort] = state;
        check_wan_linkstatus();
        return w.trace;
    }

    // From start-up, the first reading is taken silently; gives what the
    // change to the second did.
    Trace change(int from, int to) {
        // After the reset the first reading must be silent, whatever it is.
        check_wan_linkstatus_reset();
        EXPECT_EQ(read_link(from), Trace{});
        return read_link(to);
    }

    // Erasing first lets nullopt test an absent variable rather than leaving the previous value.
    void set_proto(const std::optional<std::string> &proto) {
        w.nvram.erase("wan_proto");
        if (proto)
            w.nvram["wan_proto"] = *proto;
    }
};

TEST_F(WanLink, ReportsOnlyChangesBetweenReadings) {
    set_proto("pppoe");
    struct Step {
        int state;
        const char *report; // "UP", "DOWN" or nullptr for silence
    };
    // -1 is never a reading; the first reading is accepted silently; states
    // compare as numbers, so 1 then 2 is a change.
    const Step steps[] = {{-1, nullptr}, {1, nullptr},  {-1, nullptr}, {1, nullptr},  {0, "DOWN"},
                          {0, nullptr},  {-1, nullptr}, {0, nullptr},  {1, "UP"},     {2, "UP"},
                          {2, nullptr},  {-1, nullptr}, {0, "DOWN"},   {-1, nullptr}, {1, "UP"}};
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + " state " + std::to_string(step.state));
        // For pppoe, each report is a print, a log entry, then "rc connect" or "rc disconnect".
        Trace trace = read_link(step.state);
        if (step.report == nullptr)
            EXPECT_EQ(trace, Trace{});
        else if (std::string(step.report) == "UP")
            EXPECT_EQ(trace, (Trace{kUp, kLogUp, "eval:rc connect >/dev/console"}));
        else
            EXPECT_EQ(trace, (Trace{kDown, kLogDown, "eval:rc disconnect >/dev/console"}));
    }
}

TEST_F(WanLink, FirstReadingDownIsAcceptedSilently) {
    set_proto("pppoe");
    // The silent 0 is checked inside change(); only the rise to 1 is reported.
    EXPECT_EQ(change(0, 1), (Trace{kUp, kLogUp, "eval:rc connect >/dev/console"}));
}

TEST_F(WanLink, ResetForgetsTheLastReading) {
    set_proto("pppoe");
    read_link(1);
    check_wan_linkstatus_reset();
    // The 0 differs from the earlier 1 but is silent, because the reset makes it a first reading
    // again.
    EXPECT_EQ(read_link(0), Trace{});
    EXPECT_EQ(read_link(1), (Trace{kUp, kLogUp, "eval:rc connect >/dev/console"}));
}

// Without a WAN port the check learns nothing: it neither watches port 0 (a
// LAN port) nor forgets the last reading.
TEST_F(WanLink, NoPortIsAnUnreadableState) {
    set_proto("pppoe");
    // Port 0 is scripted down, so falling back to port 0 would show up as a DOWN report.
    w.port_link[0] = 0;
    read_link(1);
    for (const char *ports : {"", "   ", "         4"}) {
        SCOPED_TRACE(std::string("vlan2ports '") + ports + "'");
        w.nvram["vlan2ports"] = ports;
        // Read_link also puts port 4 down here, yet an empty, blank or blank-led value gives no
        // reading and no report.
        EXPECT_EQ(read_link(0), Trace{});
    }
    w.nvram.erase("vlan2ports");
    EXPECT_EQ(read_link(0), Trace{});
    w.nvram["vlan2ports"] = "4";
    // DOWN is reported against the 1 read before the blank values, so those values left the last
    // reading untouched.
    EXPECT_EQ(read_link(0), (Trace{kDown, kLogDown, "eval:rc disconnect >/dev/console"}));
}

struct ReactionCase {
    const char *name;
    std::optional<std::string> proto;
    bool up;
    Trace reaction; // after the report
};

class WanReaction : public WanLink, public ::testing::WithParamInterface<ReactionCase> {};

// The link starts in the opposite state, so each case sees exactly one report followed by its
// reaction.
TEST_P(WanReaction, RunsTheProtocolsCommandsInOrder) {
    const ReactionCase &c = GetParam();
    set_proto(c.proto);
    Trace expected = c.up ? Trace{kUp, kLogUp} : Trace{kDown, kLogDown};
    expected.insert(expected.end(), c.reaction.begin(), c.reaction.end());
    EXPECT_EQ(c.up ? change(0, 1) : change(1, 0), expected);
}

// Only exact "static" and "dhcp" have their own commands. Absent, empty, capitalised or
// blank-padded values use rc connect or disconnect. Static up configures the address, runs the
// IPv6 steps, then adds the route. Static down runs the IPv6 steps before clearing the address.
// DHCP signals the pid-file client after the IPv6 steps: SIGUSR1 on up, SIGUSR2 on down.
INSTANTIATE_TEST_SUITE_P(
    Cases, WanReaction,
    ::testing::Values(
        ReactionCase{"StaticUp",
                     "static",
                     true,
                     {"eval:ifconfig eth1 10.0.0.2 netmask 255.255.255.0 >/dev/console",
                      "sh:ipv6cmd -d -c 1800", "sh:killall -SIGHUP vx_ipv6d",
                      "eval:route add default gw 10.0.0.1 >/dev/console"}},
        ReactionCase{"StaticDown",
                     "static",
                     false,
                     {"sh:ipv6cmd -d -c 0", "sh:killall -SIGTERM vx_ipv6d",
                      "eval:ifconfig eth1 0.0.0.0 >/dev/console"}},
        ReactionCase{"DhcpUp",
                     "dhcp",
                     true,
                     {"sh:ipv6cmd -d -c 1800", "sh:killall -SIGHUP vx_ipv6d", "kill:1234 SIGUSR1"}},
        ReactionCase{"DhcpDown",
                     "dhcp",
                     false,
                     {"sh:ipv6cmd -d -c 0", "sh:killall -SIGTERM vx_ipv6d", "kill:1234 SIGUSR2"}},
        ReactionCase{"PppoeUp", "pppoe", true, {"eval:rc connect >/dev/console"}},
        ReactionCase{"PppoeDown", "pppoe", false, {"eval:rc disconnect >/dev/console"}},
        ReactionCase{"AbsentUp", std::nullopt, true, {"eval:rc connect >/dev/console"}},
        ReactionCase{"AbsentDown", std::nullopt, false, {"eval:rc disconnect >/dev/console"}},
        ReactionCase{"EmptyUp", "", true, {"eval:rc connect >/dev/console"}},
        ReactionCase{"CapitalisedStaticIsOther", "Static", true, {"eval:rc connect >/dev/console"}},
        ReactionCase{"DhcpWithBlankIsOther", "dhcp ", false, {"eval:rc disconnect >/dev/console"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WanLink, StaticAbsentValuesGiveEmptyArguments) {
    set_proto("static");
    for (const char *name : {"wan0_ifname", "wan0_ipaddr", "wan0_netmask", "wan0_gateway"})
        w.nvram.erase(name);
    // Absent values become quoted empty arguments, so each command keeps its argument positions.
    EXPECT_EQ(change(0, 1), (Trace{kUp, kLogUp, "eval:ifconfig '' '' netmask '' >/dev/console",
                                   "sh:ipv6cmd -d -c 1800", "sh:killall -SIGHUP vx_ipv6d",
                                   "eval:route add default gw '' >/dev/console"}));
}

// The IPv6 daemon is signalled only when wan_ipv6_mode is exactly "1".
TEST_F(WanLink, Ipv6DaemonOnlyInIpv6Mode) {
    struct Case {
        std::optional<std::string> mode;
        bool signalled;
    };
    // "10" shows the match is exact, not a prefix.
    const Case cases[] = {{"1", true}, {"0", false}, {std::nullopt, false}, {"10", false}};
    for (const char *proto : {"static", "dhcp"}) {
        for (const Case &c : cases) {
            for (bool up : {true, false}) {
                SCOPED_TRACE(std::string(proto) + " mode " + c.mode.value_or("(absent)") +
                             (up ? " up" : " down"));
                set_proto(proto);
                w.nvram.erase("wan_ipv6_mode");
                if (c.mode)
                    w.nvram["wan_ipv6_mode"] = *c.mode;
                Trace trace = up ? change(0, 1) : change(1, 0);
                std::string ipv6cmd = up ? "sh:ipv6cmd -d -c 1800" : "sh:ipv6cmd -d -c 0";
                std::string killall =
                    up ? "sh:killall -SIGHUP vx_ipv6d" : "sh:killall -SIGTERM vx_ipv6d";
                // ipv6cmd runs in every mode. When signalled, killall must follow it directly and
                // appear exactly once; otherwise it must not appear at all.
                auto at = std::find(trace.begin(), trace.end(), ipv6cmd);
                ASSERT_NE(at, trace.end());
                ASSERT_NE(at + 1, trace.end());
                EXPECT_EQ(*(at + 1) == killall, c.signalled);
                EXPECT_EQ(std::count(trace.begin(), trace.end(), killall), c.signalled ? 1 : 0);
            }
        }
    }
}

// wan_unit picks the wanN_ variables and udhcpcN.pid. Both an absent value and "-2" use unit 0.
TEST_F(WanLink, UnitChoosesTheVariablesAndThePidFile) {
    w.nvram["wan1_ifname"] = "eth9";
    w.nvram["wan1_ipaddr"] = "192.0.2.9";
    w.nvram["wan1_netmask"] = "255.255.0.0";
    w.nvram["wan1_gateway"] = "192.0.2.1";
    w.files["/var/run/udhcpc1.pid"] = "4321\n";
    struct Case {
        std::optional<std::string> wan_unit;
        std::string ifconfig;
        std::string route;
        std::string kill;
    };
    const Case unit0 = {std::nullopt,
                        "eval:ifconfig eth1 10.0.0.2 netmask 255.255.255.0 >/dev/console",
                        "eval:route add default gw 10.0.0.1 >/dev/console", "kill:1234 SIGUSR1"};
    Case unit1 = {"1", "eval:ifconfig eth9 192.0.2.9 netmask 255.255.0.0 >/dev/console",
                  "eval:route add default gw 192.0.2.1 >/dev/console", "kill:4321 SIGUSR1"};
    Case minus2 = unit0;
    minus2.wan_unit = "-2";
    for (const Case &c : {unit0, unit1, minus2}) {
        SCOPED_TRACE("wan_unit " + c.wan_unit.value_or("(absent)"));
        w.nvram.erase("wan_unit");
        if (c.wan_unit)
            w.nvram["wan_unit"] = *c.wan_unit;

        set_proto("static");
        EXPECT_EQ(change(0, 1), (Trace{kUp, kLogUp, c.ifconfig, "sh:ipv6cmd -d -c 1800",
                                       "sh:killall -SIGHUP vx_ipv6d", c.route}));
        set_proto("dhcp");
        EXPECT_EQ(change(0, 1), (Trace{kUp, kLogUp, "sh:ipv6cmd -d -c 1800",
                                       "sh:killall -SIGHUP vx_ipv6d", c.kill}));
    }
}

// Only a running DHCP client is signalled: the pid file may be stale (its pid
// now another program's, or nobody's) or planted, and kill() takes 0 for our
// own process group and -1 for every process. Pid 1 is never signalled, even
// when it claims to be the client. The IPv6 steps run whatever the file holds.
TEST_F(WanLink, DhcpClientIsSignalledOnlyWhenThePidNamesIt) {
    w.processes[1] = "udhcpc";
    w.processes[2345] = "dnsmasq";
    struct Case {
        std::optional<std::string> pid_file;
        std::optional<std::string> kill;
    };
    // The pid is taken from leading digits after blanks, so " 56abc" gives 56 and "77" needs no
    // newline. Zero, negative, non-numeric and empty contents are not signalled. Nor is pid 1, pid
    // 2345 (running dnsmasq) or 3456 (no process), although -4321 negates a running client.
    const Case cases[] = {
        {"1234\n", "kill:1234 SIGUSR2"}, {"77", "kill:77 SIGUSR2"}, {" 56abc", "kill:56 SIGUSR2"},
        {std::nullopt, std::nullopt},    {"", std::nullopt},        {"0\n", std::nullopt},
        {"-1\n", std::nullopt},          {"-4321\n", std::nullopt}, {"udhcpc\n", std::nullopt},
        {"1\n", std::nullopt},           {"2345\n", std::nullopt},  {"3456\n", std::nullopt}};
    set_proto("dhcp");
    for (const Case &c : cases) {
        SCOPED_TRACE("pid file " + c.pid_file.value_or("(absent)"));
        w.files.erase("/var/run/udhcpc0.pid");
        if (c.pid_file)
            w.files["/var/run/udhcpc0.pid"] = *c.pid_file;
        // The IPv6 steps come first in every case, including when nothing is signalled.
        Trace expected{kDown, kLogDown, "sh:ipv6cmd -d -c 0", "sh:killall -SIGTERM vx_ipv6d"};
        if (c.kill)
            expected.push_back(*c.kill);
        EXPECT_EQ(change(1, 0), expected);
    }
}

// The pid is read before the IPv6 steps: a client that rewrites its pid file
// meanwhile is not followed.
TEST_F(WanLink, DhcpPidIsReadBeforeTheIpv6Steps) {
    set_proto("dhcp");
    // The hook rewrites the pid file to 999, itself a running udhcpc, during the IPv6 step. The
    // kill still going to 1234 shows the pid was read earlier.
    w.on_action = [this](const std::string &entry) {
        if (entry == "sh:ipv6cmd -d -c 1800")
            w.files["/var/run/udhcpc0.pid"] = "999\n";
    };
    EXPECT_EQ(change(0, 1).back(), "kill:1234 SIGUSR1");
}

} // namespace
