// SPDX-License-Identifier: MIT
#include "wan_port.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

// The port list has always been read through a 10-byte copy, so only its
// first 9 characters can name the port.
constexpr size_t kPortListCopy = 10;

const char *nvram_or_empty(const char *name) {
    const char *value = nvram_get(name);
    return value ? value : "";
}

} // namespace

int wan_unit() {
    int unit = atoi(nvram_or_empty("wan_unit"));
    return unit < 0 ? 0 : unit;
}

WanPrefix wan_prefix(int unit) {
    WanPrefix prefix;
    snprintf(prefix.text, sizeof prefix.text, "wan%d_", unit);
    return prefix;
}

const char *wan_nvram(const WanPrefix &prefix, const char *suffix) {
    // The longest suffix in use is "pppoe_ifname".
    char name[sizeof prefix.text + 16];
    snprintf(name, sizeof name, "%s%s", prefix.text, suffix);
    return nvram_or_empty(name);
}

bool wan_port(int *port) {
    char ports[kPortListCopy];
    snprintf(ports, sizeof ports, "%s", nvram_or_empty("vlan2ports"));
    const char *token = ports + strspn(ports, " ");
    // Without a token there is no WAN port; port 0 is a LAN port, so asking
    // about it would report the wrong link.
    if (*token == '\0')
        return false;
    *port = atoi(token);
    return true;
}

int wan_port_linkstatus() {
    int port;
    return wan_port(&port) ? get_port_linkstatus(port) : -1;
}
