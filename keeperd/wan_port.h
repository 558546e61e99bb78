// SPDX-License-Identifier: MIT
// Lookups shared by the WAN link watcher and the DNS forwarder refresher:
// the WAN unit and its nvram names, and the WAN switch port with its link.
#pragma once

// atoi of wan_unit; a negative unit counts as 0.
int wan_unit();

// "wan%d_" for a unit that is never negative: at most 14 characters.
struct WanPrefix {
    char text[16];
};
WanPrefix wan_prefix(int unit);

// The WAN-prefixed variable with the given suffix ("ifname" gives
// wan0_ifname); an absent variable gives "".
const char *wan_nvram(const WanPrefix &prefix, const char *suffix);

// The WAN switch port that vlan2ports names; false when it names none.
bool wan_port(int *port);

// The link state of the WAN switch port: -1 when it can't be read, and also
// when vlan2ports names no port, 0 when the link is down, anything else when
// it is up.
int wan_port_linkstatus();
