// SPDX-License-Identifier: MIT
// The WAN link watcher: reports each change of the WAN port's link and
// reconfigures the WAN side for its protocol.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "checks.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "status.h"
#include "wan_port.h"
#include "world.h"

namespace {

// The last link state read other than -1; -1 until the first reading.
int pre_status = -1;
// Changes reported since start-up, for the status record.
int link_changes;

bool nvram_is(const char *name, const char *value) {
    const char *current = nvram_get(name);
    return current != nullptr && strcmp(current, value) == 0;
}

// Runs a command with its output on the console and waits for it.
void console(const char *const *argv) {
    fflush(stdout);
    _eval(const_cast<char *const *>(argv), ">/dev/console", 0, nullptr);
}

void ipv6_up() {
    world::shell("ipv6cmd -d -c 1800");
    if (nvram_is("wan_ipv6_mode", "1"))
        world::shell("killall -SIGHUP vx_ipv6d");
}

void ipv6_down() {
    world::shell("ipv6cmd -d -c 0");
    if (nvram_is("wan_ipv6_mode", "1"))
        world::shell("killall -SIGTERM vx_ipv6d");
}

// The DHCP client's pid as its pid file gives it; false without a file.
bool dhcp_client_pid(const char *path, pid_t *pid) {
    MallocString text(file2str(path));
    *pid = text ? atoi(text.get()) : 0;
    return static_cast<bool>(text);
}

// Sends the DHCP client its signal and tells the status record what
// became of it.
void signal_dhcp_client(const char *path, bool found, pid_t pid, bool up) {
    const char *name = up ? "SIGUSR1" : "SIGUSR2";
    // A pid file can be stale (its pid taken by another process) or
    // planted: only a running DHCP client is signalled, and never pid 1
    // or below (kill() takes 0 for our own process group and -1 for
    // every process).
    if (!found)
        status::event(status::Key::kDhcpSignal, "%s not sent: %s can't be read", name, path);
    else if (pid > 1 && world::signal_program(pid, "udhcpc", up ? SIGUSR1 : SIGUSR2) == 0)
        status::event(status::Key::kDhcpSignal, "%s to %d", name, static_cast<int>(pid));
    else
        status::event(status::Key::kDhcpSignal, "%s not sent: %d is no running udhcpc", name,
                      static_cast<int>(pid));
}

void record_link(int state) {
    if (state == 0)
        status::set(status::Key::kWanLink, "down");
    else if (state == 1)
        status::set(status::Key::kWanLink, "up");
    else
        status::set(status::Key::kWanLink, "up (state %d)", state);
}

} // namespace

void check_wan_linkstatus() {
    int link = wan_port_linkstatus();
    if (link == -1)
        return;
    if (pre_status == -1) {
        pre_status = link;
        record_link(link);
        return;
    }
    if (link == pre_status)
        return;
    pre_status = link;
    record_link(link);
    status::set(status::Key::kWanLinkChanges, "%d", ++link_changes);

    bool up = link != 0;
    world::print(up ? "wan port link UP\n" : "wan port link DOWN\n");
    world::syslog(LOG_INFO, up ? "WAN Link UP\n" : "WAN Link DOWN\n");

    int unit = wan_unit();
    WanPrefix prefix = wan_prefix(unit);
    if (nvram_is("wan_proto", "static")) {
        const char *ifname = wan_nvram(prefix, "ifname");
        const char *gateway = wan_nvram(prefix, "gateway");
        if (up) {
            const char *ifconfig[] = {"ifconfig",
                                      ifname,
                                      wan_nvram(prefix, "ipaddr"),
                                      "netmask",
                                      wan_nvram(prefix, "netmask"),
                                      nullptr};
            console(ifconfig);
            ipv6_up();
            const char *route[] = {"route", "add", "default", "gw", gateway, nullptr};
            console(route);
        } else {
            ipv6_down();
            const char *ifconfig[] = {"ifconfig", ifname, "0.0.0.0", nullptr};
            console(ifconfig);
        }
    } else if (nvram_is("wan_proto", "dhcp")) {
        char path[128];
        snprintf(path, sizeof path, "/var/run/udhcpc%d.pid", unit);
        pid_t pid;
        bool found = dhcp_client_pid(path, &pid);
        if (up)
            ipv6_up();
        else
            ipv6_down();
        signal_dhcp_client(path, found, pid, up);
    } else {
        const char *rc[] = {"rc", up ? "connect" : "disconnect", nullptr};
        console(rc);
    }
}

void check_wan_linkstatus_reset() {
    pre_status = -1;
    link_changes = 0;
    status::set(status::Key::kWanLink, "unknown");
    status::set(status::Key::kWanLinkChanges, "0");
    status::set(status::Key::kDhcpSignal, "none");
}
