// SPDX-License-Identifier: MIT
#include <fstream>

#include "checks.h"
#include "scripted.h"

namespace {

constexpr int kWanPort = 4;

// The source line of the restart's print, found in the check's own source.
int restart_print_line() {
    // The build names the source folder: __FILE__ is relative in builds that
    // map the source prefix away (Debian's -ffile-prefix-map).
    std::string source = std::string(KEEPERD_SOURCE_DIR) + "/dns_refresh.cpp";
    std::ifstream in(source);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find("world::print(") != std::string::npos &&
            line.find("__LINE__") != std::string::npos)
            return n;
    }
    ADD_FAILURE() << "no print with __LINE__ in " << source;
    return 0;
}

Trace restart_trace() {
    return {"sh:killall -9 dnsmasq", "sh:sleep 1", "sh:/usr/sbin/dnsmasq -r /tmp/resolv.conf&",
            "print:[restart_dns_daemon," + std::to_string(restart_print_line()) +
                "]wan is connected, wait about 300s, restart dnsmasq daemon\n"};
}

class DnsRefresh : public Scripted {
  protected:
    void SetUp() override {
        Scripted::SetUp();
        w.nvram["vlan2ports"] = "4 3 2 1 0 5*";
        w.port_link[kWanPort] = 1;
    }

    // Runs `cycles` cycles; gives the cycle numbers (from 1) that restarted
    // dnsmasq, after checking each restart's trace.
    std::vector<int> run(int cycles) {
        std::vector<int> restarts;
        for (int n = 1; n <= cycles; ++n) {
            w.trace.clear();
            restart_dns_daemon();
            if (!w.trace.empty()) {
                EXPECT_EQ(w.trace, restart_trace()) << "cycle " << n;
                restarts.push_back(n);
            }
        }
        return restarts;
    }

    void use_dhcp(const char *ifname, ScriptedInterface interface) {
        w.nvram["wan0_proto"] = "dhcp";
        w.nvram["wan0_ifname"] = ifname;
        w.interfaces[ifname] = interface;
    }
};

TEST_F(DnsRefresh, RestartsOnEvery102ndConnectedCycle) {
    for (std::optional<std::string> proto :
         {std::optional<std::string>("static"), std::optional<std::string>(), {"pppoe0"}}) {
        SCOPED_TRACE("wan0_proto " + proto.value_or("(absent)"));
        reset_world();
        SetUp();
        if (proto)
            w.nvram["wan0_proto"] = *proto;
        EXPECT_EQ(run(101), std::vector<int>{});
        EXPECT_EQ(dns_count, 101);
        EXPECT_EQ(run(1), std::vector<int>{1});
        EXPECT_EQ(dns_count, 0);
        EXPECT_EQ(run(102), std::vector<int>{102});
    }
}

TEST_F(DnsRefresh, DhcpSpeedAndAddressCountAsConnected) {
    use_dhcp("eth1", {1000, "10.0.0.2"});
    EXPECT_EQ(run(204), (std::vector<int>{102, 204}));
    w.ioctls.clear();
    run(1);
    EXPECT_EQ(w.ioctls, (std::vector<std::string>{"SIOCETHTOOL eth1", "SIOCGIFADDR eth1"}));
}

// What one cycle does to a count of 80, depending on what it finds.
struct CycleCase {
    const char *name;
    std::function<void(ScriptedWorld &)> setup;
    int count; // after the cycle
    std::vector<std::string> ioctls;
};

class DnsCycle : public DnsRefresh, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(DnsCycle, CountsResetsOrLeavesTheCount) {
    const CycleCase &c = GetParam();
    use_dhcp("eth1", {1000, "10.0.0.2"});
    run(80);
    w.ioctls.clear();
    c.setup(w);
    EXPECT_EQ(run(1), std::vector<int>{});
    EXPECT_EQ(dns_count, c.count);
    EXPECT_EQ(w.ioctls, c.ioctls);
    // A count set back needs a full 102 connected cycles again.
    if (c.count == 0) {
        use_dhcp("eth1", {1000, "10.0.0.2"});
        w.port_link[kWanPort] = 1;
        EXPECT_EQ(run(102), std::vector<int>{102});
    }
}

const std::vector<std::string> kBoth = {"SIOCETHTOOL eth1", "SIOCGIFADDR eth1"};
const std::vector<std::string> kSpeedOnly = {"SIOCETHTOOL eth1"};
const std::vector<std::string> kNone = {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DnsCycle,
    ::testing::Values(
        CycleCase{"Connected", [](ScriptedWorld &) {}, 81, kBoth},
        CycleCase{"SpeedFieldFullCounts",
                  [](ScriptedWorld &w) { w.interfaces["eth1"].speed = 65535; }, 81, kBoth},
        CycleCase{"LinkDown", [](ScriptedWorld &w) { w.port_link[kWanPort] = 0; }, 0, kNone},
        CycleCase{"LinkUnreadable", [](ScriptedWorld &w) { w.port_link[kWanPort] = -1; }, 80,
                  kNone},
        CycleCase{"LinkStateTwoIsUp", [](ScriptedWorld &w) { w.port_link[kWanPort] = 2; }, 81,
                  kBoth},
        CycleCase{"NoPortAbsent", [](ScriptedWorld &w) { w.nvram.erase("vlan2ports"); }, 80, kNone},
        CycleCase{"NoPortBlank",
                  [](ScriptedWorld &w) {
                      w.nvram["vlan2ports"] = " ";
                      w.port_link[0] = 0;
                  },
                  80, kNone},
        CycleCase{"SpeedZero", [](ScriptedWorld &w) { w.interfaces["eth1"].speed = 0; }, 0,
                  kSpeedOnly},
        CycleCase{"NoAddress", [](ScriptedWorld &w) { w.interfaces["eth1"].ipv4.reset(); }, 0,
                  kBoth},
        CycleCase{"SettingsUnreadable",
                  [](ScriptedWorld &w) { w.interfaces["eth1"].speed.reset(); }, 80, kSpeedOnly},
        CycleCase{"NoSuchInterface", [](ScriptedWorld &w) { w.interfaces.clear(); }, 80,
                  kSpeedOnly},
        CycleCase{"NoSocket", [](ScriptedWorld &w) { w.socket_fails = true; }, 80, kNone},
        CycleCase{"PppWithoutLinkFile", [](ScriptedWorld &w) { w.nvram["wan0_proto"] = "pppoe"; },
                  0, kNone}),
    [](const auto &info) { return std::string(info.param.name); });

// The kernel reads at most 15 characters of an interface name; a longer name
// would be cut to the name of another interface. No interface can have such a
// name, so the cycle decides nothing and asks nothing.
TEST_F(DnsRefresh, InterfaceNameLongerThanTheKernelsIsUndecided) {
    const std::string fifteen = "wan.interface15";
    use_dhcp(fifteen.c_str(), {1000, "10.0.0.2"});
    run(50);
    EXPECT_EQ(dns_count, 50);
    for (const std::string &longer :
         {fifteen + "6", fifteen + "67", fifteen + std::string(80, 'x')}) {
        SCOPED_TRACE(longer);
        w.ioctls.clear();
        w.nvram["wan0_ifname"] = longer;
        run(1);
        EXPECT_EQ(dns_count, 50);
        EXPECT_EQ(w.ioctls, std::vector<std::string>{});
    }
}

// The prefixed protocol decides, not wan_proto, and the unit picks the prefix.
TEST_F(DnsRefresh, FollowsThePrefixedProtoOfTheUnit) {
    w.nvram["wan_proto"] = "static";
    w.nvram["wan0_proto"] = "static";
    w.nvram["wan_unit"] = "1";
    w.nvram["wan1_proto"] = "pppoe";
    w.nvram["wan1_pppoe_ifname"] = "ppp1";
    run(1);
    EXPECT_EQ(dns_count, 0);
    w.files["/tmp/ppp/link.ppp1"] = "";
    run(1);
    EXPECT_EQ(dns_count, 1);
    w.nvram["wan_unit"] = "-2";
    w.nvram["wan0_proto"] = "dhcp";
    w.nvram["wan0_ifname"] = "eth0";
    w.interfaces["eth0"] = {0, "10.0.0.2"};
    run(1);
    EXPECT_EQ(dns_count, 0);
}

struct PppCase {
    const char *proto;
    const char *ifname_variable;
};

class DnsPpp : public DnsRefresh, public ::testing::WithParamInterface<PppCase> {};

// Each protocol's own interface name picks the link file; the other
// protocols' files don't count.
TEST_P(DnsPpp, ConnectedWhileItsLinkFileExists) {
    const PppCase &c = GetParam();
    w.nvram["wan0_proto"] = c.proto;
    int n = 0;
    for (const char *variable : {"wan0_pppoe_ifname", "wan0_pptp_ifname", "wan0_l2tp_ifname"}) {
        std::string ifname = "ppp" + std::to_string(n++);
        w.nvram[variable] = ifname;
        if (std::string(variable) != c.ifname_variable)
            w.files["/tmp/ppp/link." + ifname] = "";
    }
    std::string own = "/tmp/ppp/link." + w.nvram[c.ifname_variable];
    run(3);
    EXPECT_EQ(dns_count, 0);
    w.files[own] = "";
    run(3);
    EXPECT_EQ(dns_count, 3);
    w.files.erase(own);
    run(1);
    EXPECT_EQ(dns_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DnsPpp,
                         ::testing::Values(PppCase{"pppoe", "wan0_pppoe_ifname"},
                                           PppCase{"pptp", "wan0_pptp_ifname"},
                                           PppCase{"l2tp", "wan0_l2tp_ifname"}),
                         [](const auto &info) { return std::string(info.param.proto); });

// The link file's path holds the whole interface name, however long; an
// absent name gives the bare prefix of the path.
TEST_F(DnsRefresh, PppLinkFilePathIsNeverCut) {
    w.nvram["wan0_proto"] = "pppoe";
    std::string name(300, 'p');
    w.nvram["wan0_pppoe_ifname"] = name;
    std::string path = "/tmp/ppp/link." + name;
    w.files[path.substr(0, 99)] = "";
    run(1);
    EXPECT_EQ(dns_count, 0);
    w.files[path] = "";
    run(1);
    EXPECT_EQ(dns_count, 1);

    w.nvram.erase("wan0_pppoe_ifname");
    w.files["/tmp/ppp/link."] = "";
    run(1);
    EXPECT_EQ(dns_count, 2);
}

} // namespace
