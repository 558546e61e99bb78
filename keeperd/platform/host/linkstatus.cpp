// SPDX-License-Identifier: MIT
// Link state of a switch port, read from the carrier of the network
// interface that stands for the port.

#include <limits.h>
#include <net/if.h>
#include <string.h>

#include "platform/host/util.h"
#include "platform/shutils.h"
#include "unique.h"

PLATFORM_EXPORT int get_port_linkstatus(int port) {
    char ifname[IFNAMSIZ];
    char path[PATH_MAX];
    if (!host::port_file(port, "carrier", ifname, sizeof ifname, path, sizeof path))
        return -1;
    // The carrier of an interface that is administratively down can't be
    // read (EINVAL): its state is unknown, not down.
    MallocString carrier(file2str(path));
    if (!carrier)
        return -1;
    const char *text = carrier.get();
    bool digit = text[0] == '0' || text[0] == '1';
    return digit && (text[1] == '\0' || strcmp(text + 1, "\n") == 0) ? text[0] - '0' : -1;
}
