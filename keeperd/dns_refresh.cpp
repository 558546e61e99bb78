// SPDX-License-Identifier: MIT
// The DNS forwarder refresher: restarts dnsmasq every 102 cycles in a row in
// which the WAN is connected.

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "checks.h"
#include "status.h"
#include "wan_port.h"
#include "world.h"

int dns_count;

namespace {

// The trace line names the function and the line of its print.
constexpr char kRestartTrace[] =
    "[%s,%d]wan is connected, wait about 300s, restart dnsmasq daemon\n";

enum class Wan { kUndecided, kDown, kConnected };

// Why the WAN counts as connected or not, for the status record: the
// prefixed proto when it was read, then a name (an interface, a link file)
// between two texts. The pointers live until the check returns.
struct Reason {
    const char *proto = nullptr;
    const char *before = "";
    const char *name = "";
    const char *after = "";
};

void explain(Reason *why, const char *before, const char *name = "", const char *after = "") {
    why->before = before;
    why->name = name;
    why->after = after;
}

// A PPP link is up while pppd's link file for its interface is there: a
// regular file of root's (see world::present).
Wan ppp_link(const char *ifname, Reason *why) {
    static const char kLinkDir[] = "/tmp/ppp/link.";
    size_t length = strlen(ifname);
    MallocString path(static_cast<char *>(malloc(sizeof kLinkDir + length)));
    if (!path) {
        explain(why, "no memory for the path of ", kLinkDir, ifname);
        return Wan::kUndecided;
    }
    memcpy(path.get(), kLinkDir, sizeof kLinkDir - 1);
    memcpy(path.get() + sizeof kLinkDir - 1, ifname, length + 1);
    bool present = world::present(path.get());
    explain(why, kLinkDir, ifname, present ? " is there" : " is not there");
    return present ? Wan::kConnected : Wan::kDown;
}

// A DHCP WAN is connected when its interface has a link speed and an IPv4
// address.
Wan dhcp_link(const char *ifname, Reason *why) {
    // The kernel cuts a longer name to the name of another interface; no
    // interface can have such a name, so the request would fail as for any
    // missing interface.
    size_t length = strlen(ifname);
    if (length >= IFNAMSIZ) {
        explain(why, "", ifname, ": no interface has a name this long");
        return Wan::kUndecided;
    }
    UniqueFd sock = world::dgram_socket();
    if (!sock) {
        explain(why, "no socket to ask ", ifname, " with");
        return Wan::kUndecided;
    }

    struct ifreq ifr;
    struct ethtool_cmd settings;
    memset(&ifr, 0, sizeof ifr);
    memset(&settings, 0, sizeof settings);
    memcpy(ifr.ifr_name, ifname, length);
    settings.cmd = ETHTOOL_GSET;
    ifr.ifr_data = reinterpret_cast<char *>(&settings);
    if (world::ioctl(sock, SIOCETHTOOL, &ifr) < 0) {
        explain(why, "the link settings of ", ifname, " can't be read");
        return Wan::kUndecided;
    }
    if (settings.speed == 0) {
        explain(why, "", ifname, " reports link speed 0");
        return Wan::kDown;
    }

    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, ifname, length);
    if (world::ioctl(sock, SIOCGIFADDR, &ifr) != 0) {
        explain(why, "", ifname, " has a link speed but no IPv4 address");
        return Wan::kDown;
    }
    explain(why, "", ifname, " has a link speed and an IPv4 address");
    return Wan::kConnected;
}

Wan protocol_test(const WanPrefix &prefix, const char *proto, Reason *why) {
    static const char *const kPppProtos[] = {"pppoe", "pptp", "l2tp"};
    for (const char *ppp : kPppProtos) {
        if (strcmp(proto, ppp) == 0) {
            char suffix[16];
            snprintf(suffix, sizeof suffix, "%s_ifname", ppp);
            return ppp_link(wan_nvram(prefix, suffix), why);
        }
    }
    if (strcmp(proto, "dhcp") == 0)
        return dhcp_link(wan_nvram(prefix, "ifname"), why);
    explain(why, "no test");
    return Wan::kConnected;
}

Wan wan_connected(const WanPrefix &prefix, Reason *why) {
    why->proto = wan_nvram(prefix, "proto");
    return protocol_test(prefix, why->proto, why);
}

// Hands the status record `key` as a state, or as an event when `head` is
// the restart's, with the reason after `head`.
void record(status::Key key, const char *head, const WanPrefix &prefix, const Reason &why) {
    void (*hand)(status::Key, const char *, ...) =
        key == status::Key::kDnsRestart ? status::event : status::set;
    if (why.proto)
        hand(key, "%s: %sproto=%s: %s%s%s", head, prefix.text, why.proto, why.before, why.name,
             why.after);
    else
        hand(key, "%s: %s%s%s", head, why.before, why.name, why.after);
}

} // namespace

void restart_dns_daemon() {
    WanPrefix prefix = wan_prefix(wan_unit());
    int link = wan_port_linkstatus();
    Reason why;
    Wan wan;
    if (link == -1) {
        wan = Wan::kUndecided;
        explain(&why, "the WAN port's link state can't be read");
    } else if (link == 0) {
        wan = Wan::kDown;
        explain(&why, "the WAN port's link is down");
    } else {
        wan = wan_connected(prefix, &why);
    }
    static const char *const kVerdicts[] = {"undecided", "not connected", "connected"};
    record(status::Key::kDnsWan, kVerdicts[static_cast<int>(wan)], prefix, why);
    if (wan == Wan::kUndecided)
        return;
    if (wan == Wan::kDown) {
        dns_count = 0;
        status::count(status::Key::kDnsCount, dns_count);
        return;
    }
    if (dns_count <= 100) {
        ++dns_count;
        status::count(status::Key::kDnsCount, dns_count);
        return;
    }
    dns_count = 0;
    status::count(status::Key::kDnsCount, dns_count);
    world::shell("killall -9 dnsmasq");
    world::shell("sleep 1");
    world::shell("/usr/sbin/dnsmasq -r /tmp/resolv.conf&");
    world::print(kRestartTrace, __func__, __LINE__);
    record(status::Key::kDnsRestart, "102 connected cycles in a row, the last", prefix, why);
}

void restart_dns_daemon_reset() {
    dns_count = 0;
    status::count(status::Key::kDnsCount, 0);
    status::set(status::Key::kDnsWan, "unknown");
    status::set(status::Key::kDnsRestart, "none");
}
