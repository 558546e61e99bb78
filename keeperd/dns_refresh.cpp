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
#include "wan_port.h"
#include "world.h"

int dns_count;

namespace {

// The trace line names the function and the line of its print.
constexpr char kRestartTrace[] =
    "[%s,%d]wan is connected, wait about 300s, restart dnsmasq daemon\n";

enum class Wan { kUndecided, kDown, kConnected };

// A PPP link is up while pppd's link file for its interface is there: a
// regular file of root's (see world::present).
Wan ppp_link(const char *ifname) {
    static const char kLinkDir[] = "/tmp/ppp/link.";
    size_t length = strlen(ifname);
    MallocString path(static_cast<char *>(malloc(sizeof kLinkDir + length)));
    if (!path)
        return Wan::kUndecided;
    memcpy(path.get(), kLinkDir, sizeof kLinkDir - 1);
    memcpy(path.get() + sizeof kLinkDir - 1, ifname, length + 1);
    return world::present(path.get()) ? Wan::kConnected : Wan::kDown;
}

// A DHCP WAN is connected when its interface has a link speed and an IPv4
// address.
Wan dhcp_link(const char *ifname) {
    // The kernel cuts a longer name to the name of another interface; no
    // interface can have such a name, so the request would fail as for any
    // missing interface.
    size_t length = strlen(ifname);
    if (length >= IFNAMSIZ)
        return Wan::kUndecided;
    UniqueFd sock = world::dgram_socket();
    if (!sock)
        return Wan::kUndecided;

    struct ifreq ifr;
    struct ethtool_cmd settings;
    memset(&ifr, 0, sizeof ifr);
    memset(&settings, 0, sizeof settings);
    memcpy(ifr.ifr_name, ifname, length);
    settings.cmd = ETHTOOL_GSET;
    ifr.ifr_data = reinterpret_cast<char *>(&settings);
    if (world::ioctl(sock, SIOCETHTOOL, &ifr) < 0)
        return Wan::kUndecided;
    if (settings.speed == 0)
        return Wan::kDown;

    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, ifname, length);
    return world::ioctl(sock, SIOCGIFADDR, &ifr) == 0 ? Wan::kConnected : Wan::kDown;
}

Wan wan_connected(const WanPrefix &prefix) {
    static const char *const kPppProtos[] = {"pppoe", "pptp", "l2tp"};
    const char *proto = wan_nvram(prefix, "proto");
    for (const char *ppp : kPppProtos) {
        if (strcmp(proto, ppp) == 0) {
            char suffix[16];
            snprintf(suffix, sizeof suffix, "%s_ifname", ppp);
            return ppp_link(wan_nvram(prefix, suffix));
        }
    }
    if (strcmp(proto, "dhcp") == 0)
        return dhcp_link(wan_nvram(prefix, "ifname"));
    return Wan::kConnected;
}

} // namespace

void restart_dns_daemon() {
    WanPrefix prefix = wan_prefix(wan_unit());
    int status = wan_port_linkstatus();
    if (status == -1)
        return;
    Wan wan = status == 0 ? Wan::kDown : wan_connected(prefix);
    if (wan == Wan::kUndecided)
        return;
    if (wan == Wan::kDown) {
        dns_count = 0;
        return;
    }
    if (dns_count <= 100) {
        ++dns_count;
        return;
    }
    dns_count = 0;
    world::shell("killall -9 dnsmasq");
    world::shell("sleep 1");
    world::shell("/usr/sbin/dnsmasq -r /tmp/resolv.conf&");
    world::print(kRestartTrace, __func__, __LINE__);
}

void restart_dns_daemon_reset() {
    dns_count = 0;
}
