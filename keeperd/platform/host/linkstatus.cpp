// SPDX-License-Identifier: MIT
// Link state of a switch port, read from the carrier of the network
// interface that stands for the port.

#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "notice.h"
#include "platform/host/util.h"
#include "platform/shutils.h"
#include "unique.h"

namespace {

// Ports whose link can't be read, each said once until it can again.
Notices<4> unreadable;

// Says once that the port's link can't be read, and why, or once that it
// can again; gives `state`.
int tell(int port, int state, const char *ifname, const char *why = "", const char *path = "") {
    char key[16];
    snprintf(key, sizeof key, "%d", port);
    if (!unreadable.changed(key, state != -1))
        return state;
    fflush(stdout);
    if (state != -1)
        fprintf(stderr, "%s: port %d: %s's link can be read again\n", program_invocation_short_name,
                port, ifname);
    else if (*path)
        fprintf(stderr, "%s: port %d: %s (%s can't be read): its link is unknown\n",
                program_invocation_short_name, port, why, path);
    else
        fprintf(stderr, "%s: port %d: %s: its link is unknown\n", program_invocation_short_name,
                port, why);
    return state;
}

} // namespace

PLATFORM_EXPORT int get_port_linkstatus(int port) {
    char ifname[IFNAMSIZ] = "";
    char path[PATH_MAX];
    if (port < 0)
        return -1;
    if (!host::port_file(port, "carrier", ifname, sizeof ifname, path, sizeof path))
        return tell(port, -1, ifname, "no interface for it in KEEPERD_PORTS");
    // The carrier of an interface that is administratively down can't be
    // read (EINVAL): its state is unknown, not down. sysfs gives every
    // interface a carrier file, so a missing one is a missing interface.
    MallocString carrier(file2str(path));
    if (!carrier) {
        char why[IFNAMSIZ + 64];
        if (errno == EINVAL)
            snprintf(why, sizeof why, "%s is down", ifname);
        else if (errno == ENOENT)
            snprintf(why, sizeof why, "no interface %s", ifname);
        else
            snprintf(why, sizeof why, "%s: %s", ifname, strerror(errno));
        return tell(port, -1, ifname, why, path);
    }
    const char *text = carrier.get();
    bool digit = text[0] == '0' || text[0] == '1';
    if (digit && (text[1] == '\0' || strcmp(text + 1, "\n") == 0))
        return tell(port, text[0] - '0', ifname);
    char why[IFNAMSIZ + 64];
    snprintf(why, sizeof why, "%s's carrier holds neither 0 nor 1", ifname);
    return tell(port, -1, ifname, why);
}
