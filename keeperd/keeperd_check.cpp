// SPDX-License-Identifier: MIT
// keeperd-check: the board that keeperd runs on, checked before it runs,
// as nginx -t and sshd -t check theirs. keeperd --check runs it.
//
// usage: keeperd-check
//
// One line for each thing keeperd needs, "LEVEL ITEM: FOUND", which for a
// warning or a failure goes on with what keeperd does without it and where
// to read about it; then the count. Exit status 1 when an item failed, 2
// with an argument. It only looks: every path through the trust module,
// the store through nvram_get. It writes nothing but its lines, starts
// nothing but ps (through keeperd's shell, as keeperd's pipelines do), and
// signals nothing. It is a program of its own so that keeperd, which runs
// on routers with small flash, doesn't carry it.
//
// Here are the items that every build has: the settings that keeperd
// checks at start, the nvram variables, br0, the kernel's files, the
// programs and the columns of ps, the PPP folder and the resolver file.

#include "keeperd_check.h"

#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "checks.h"
#include "platform/host/util.h"
#include "platform/nvram.h"
#include "version.h"
#include "wan_port.h"
#include "world.h"

namespace board {

const char kMissing[] = "missing";

namespace {

int counts[3];

const char *const kSeeText[] = {
    "",
    "keeperd(8), ENVIRONMENT",
    "keeperd(8), FILES",
    "docs/INTEGRATION.md, \"The programs it runs\"",
    "docs/INTEGRATION.md, \"The nvram variables\"",
    "docs/INTEGRATION.md, \"The kernel's files\"",
    "docs/INTEGRATION.md, \"Paths it writes, and what must persist\"",
};

// A path, why it is not as keeperd needs it, and what keeperd does then.
const char kPathWhy[] = "%s (%s): %s";
const char kRefusesToStart[] = "keeperd refuses to start";
const char kNoMemoryCheck[] = "the memory check never acts";
const char kNoUsbDevice[] = "no USB device is seen";

// The shell runs every command line as root, as keeperd demands at start.
bool check_shell() {
    const char *path = host::setting("KEEPERD_SHELL", "/bin/sh");
    const char *without = kRefusesToStart;
    struct stat st;
    const char *why = look_at(path, trust::Folder::kShared, &st);
    if (why == nullptr && !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (why == nullptr && (st.st_mode & (S_IWGRP | S_IWOTH)))
        why = "group or others can write it";
    else if (why == nullptr && !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
        why = "not executable";
        without = "no command runs";
    }
    if (why)
        line(kFail, "shell", kEnvironment, kPathWhy, path, why, without);
    else
        line(kOk, "shell", kNowhere, "%s", path);
    return why == nullptr;
}

// Set, a console that the rule refuses keeps keeperd from starting; the
// default one only sends the console commands' lines to keeperd's own.
void check_console() {
    const char *set = host::setting("KEEPERD_CONSOLE", nullptr);
    const char *path = set ? set : "/dev/console";
    struct stat st;
    const char *why = look_at(path, trust::Folder::kPrivate, &st);
    bool refused = why && *trust::reason();
    if (why == nullptr && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
        why = "neither a device nor a file";
    if (why)
        line(refused && set ? kFail : kWarn, "KEEPERD_CONSOLE", kEnvironment, kPathWhy, path, why,
             refused && set ? kRefusesToStart : "console commands write to keeperd's output");
    else
        line(kOk, "KEEPERD_CONSOLE", kNowhere, "%s", path);
}

// A file that a setting names and that keeperd opens, makes or replaces
// itself, in a folder that only root can write; checked only when set.
void check_file_setting(const char *name, Level level, const char *without, bool device,
                        bool follow) {
    const char *path = host::setting(name, nullptr);
    if (path == nullptr)
        return;
    trust::Place place;
    const char *why = nullptr;
    bool found = follow ? trust::locate(path, trust::Folder::kPrivate, &place)
                        : trust::locate_entry(path, trust::Folder::kPrivate, &place);
    if (!found)
        why = why_not();
    else if (place.exists && !S_ISREG(place.st.st_mode) && !(device && S_ISCHR(place.st.st_mode)))
        why = device ? "neither a device nor a file" : "not a regular file";
    if (why)
        line(level, name, kEnvironment, kPathWhy, path, why, without);
    else
        line(kOk, name, kNowhere, "%s", path);
}

// An interface ioctl on a datagram socket, for `name`.
bool ask_interface(const char *name, unsigned long request_code, struct ifreq *request) {
    UniqueFd socket = world::dgram_socket();
    memset(request, 0, sizeof *request);
    snprintf(request->ifr_name, sizeof request->ifr_name, "%s", name);
    request->ifr_addr.sa_family = AF_INET;
    return socket && *name && world::ioctl(socket, request_code, request) == 0;
}

bool is(const char *value, const char *expected) {
    return strcmp(value, expected) == 0;
}

// What the WAN side needs of the programs.
struct Wan {
    bool has_port;
    int port;
    bool is_static; // wan_proto static: ifconfig and route
    bool is_ppp;    // anything but dhcp and static: rc
};

Wan check_variables() {
    Wan wan = {false, 0, false, false};
    const char *ports = nvram_get("vlan2ports");
    wan.has_port = wan_port(&wan.port);
    if (wan.has_port)
        line(kOk, "vlan2ports", kNowhere, "\"%s\": WAN port %d", ports, wan.port);
    else
        line(kFail, "vlan2ports", kVariables,
             "\"%s\": no WAN port: the WAN link watcher and DNS refresh do nothing",
             ports ? ports : "");

    const char *proto = nvram_get("wan_proto");
    proto = proto ? proto : "";
    wan.is_static = is(proto, "static");
    wan.is_ppp = !wan.is_static && !is(proto, "dhcp");
    if (*proto)
        line(kOk, "wan_proto", kNowhere, "%s", proto);
    else
        line(kWarn, "wan_proto", kVariables, "unset: link changes run rc");

    WanPrefix prefix = wan_prefix(wan_unit());
    char item[32];
    snprintf(item, sizeof item, "%sproto", prefix.text);
    const char *dns = wan_nvram(prefix, "proto");
    if (*dns == '\0')
        line(kWarn, item, kVariables, "unset: the WAN counts as connected while its link is up");
    else if (!is(dns, proto))
        line(kWarn, item, kVariables, "%s, wan_proto %s: keep them equal", dns, proto);
    else
        line(kOk, item, kNowhere, "%s", dns);

    if (!wan.is_ppp || is(dns, "dhcp") || is(dns, "static")) {
        snprintf(item, sizeof item, "%sifname", prefix.text);
        const char *ifname = wan_nvram(prefix, "ifname");
        struct ifreq request;
        if (ask_interface(ifname, SIOCGIFINDEX, &request))
            line(kOk, item, kNowhere, "%s", ifname);
        else
            line(kFail, item, kVariables, "\"%s\", no such interface: the WAN is not set up",
                 ifname);
    }

    const char *name = nvram_get("DeviceURL");
    size_t length = name ? strlen(name) : 0;
    if (length == 0)
        line(kWarn, "DeviceURL", kVariables, "empty: the announcers restart about every 12 s");
    else if (length >= sizeof hostname)
        line(kWarn, "DeviceURL", kVariables, "%zu bytes: announced cut to %zu", length,
             sizeof hostname - 1);
    else
        line(kOk, "DeviceURL", kNowhere, "\"%s\"", name);
    return wan;
}

void check_br0() {
    struct ifreq request;
    if (ask_interface("br0", SIOCGIFADDR, &request)) {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(request.ifr_addr.sa_data);
        line(kOk, "br0", kNowhere, "%u.%u.%u.%u", a[2], a[3], a[4], a[5]);
    } else {
        line(kWarn, "br0", kKernel, "%s: the announcers are not started",
             errno == ENODEV ? kMissing : "no IPv4 address");
    }
}

void check_kernel_files() {
    static const struct {
        const char *path;
        const char *without;
    } kFilesNeeded[] = {
        {"/proc/bus/usb/devices", kNoUsbDevice},
        {"/proc/vexo_usbmon", "the USB LED never blinks"},
        {"/proc/load_default", "the reset button does nothing"},
    };
    for (const auto &file : kFilesNeeded) {
        struct stat st;
        const char *why = look_at(file.path, trust::Folder::kShared, &st);
        if (why == nullptr && !S_ISREG(st.st_mode))
            why = "not a regular file";
        if (why)
            line(kWarn, file.path, kKernel, "%s: %s", why, file.without);
        else
            line(kOk, file.path, kNowhere, "found");
    }
}

// Which WAN protocols can't do without a program.
enum Need { kAlways, kNever, kStatic, kPpp };

void check_programs(const Wan &wan) {
    line(kOk, "PATH", kNowhere, "%s", host::program_path());
    static const struct {
        const char *name;
        Need need;
        const char *without;
    } kNeeded[] = {
        {"vx_gpio", kNever, "no blink at a factory reset"},
        {"reboot", kAlways, "a factory reset never reboots"},
        {"mdnspr", kAlways, "no mDNS announcer"},
        {"/bin/v-exo_nmbd.sh", kAlways, "no NetBIOS name service"},
        {"killall", kAlways, "mdnspr and dnsmasq are never stopped"},
        {"ps", kAlways, kNoMemoryCheck},
        {"grep", kAlways, kNoUsbDevice},
        {"awk", kAlways, kNoMemoryCheck},
        {"cat", kAlways, kNoUsbDevice},
        {"sleep", kAlways, "dnsmasq starts before the old one ends"},
        {"ipv6cmd", kNever, "IPv6 is not told of WAN link changes"},
        {"/usr/sbin/dnsmasq", kAlways, "the DNS refresh leaves no dnsmasq"},
        {"ifconfig", kStatic, "a static WAN gets no address"},
        {"route", kStatic, "a static WAN gets no route"},
        {"rc", kPpp, "a PPP WAN is not connected"},
    };
    for (const auto &program : kNeeded) {
        char item[32];
        char path[PATH_MAX];
        snprintf(item, sizeof item, "program %s", program.name);
        if (host::find_program(program.name, path, sizeof path)) {
            line(kOk, item, kNowhere, "%s", path);
            continue;
        }
        bool needed = program.need == kAlways || (program.need == kStatic && wan.is_static) ||
                      (program.need == kPpp && wan.is_ppp);
        line(needed ? kFail : kWarn, item, kPrograms, "not found%s: %s",
             strchr(program.name, '/') ? "" : " in PATH", program.without);
    }
}

// The memory check takes the third column of ps for the memory size, as
// BusyBox's ps without its desktop option prints it.
void check_ps(bool shell) {
    char header[96] = "";
    if (shell) {
        Stream out = world::pipeline("ps");
        if (!out || fgets(header, sizeof header, out.get()) == nullptr)
            header[0] = '\0';
    }
    // The words, one blank between them.
    char *to = header;
    bool blank = false;
    for (const char *from = header; *from; ++from) {
        if (*from <= ' ') {
            blank = to != header;
            continue;
        }
        if (blank)
            *to++ = ' ';
        blank = false;
        *to++ = *from;
    }
    *to = '\0';
    if (is(header, "PID USER VSZ STAT COMMAND")) {
        line(kOk, "ps", kNowhere, "%s (BusyBox's)", header);
        return;
    }
    line(kFail, "ps", kPrograms, "%s%s: its third column is no memory size: %s",
         *header ? header
         : shell ? "no output"
                 : "not run",
         is(header, "PID USER TIME COMMAND") ? " (BusyBox's with CONFIG_DESKTOP)"
         : is(header, "PID TTY TIME CMD")    ? " (procps's)"
                                             : "",
         kNoMemoryCheck);
}

void check_ppp_and_resolver() {
    struct stat st;
    const char *why = look_at("/tmp/ppp", trust::Folder::kShared, &st);
    if (why == nullptr && !S_ISDIR(st.st_mode))
        why = "not a folder";
    else if (why == nullptr && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        why = "others can write it";
    if (why == kMissing)
        line(kWarn, "/tmp/ppp", kPersist, "%s: another user could make it", why);
    else if (why)
        line(kFail, "/tmp/ppp", kFiles, "%s: PPP link files count as not there", why);
    else
        line(kOk, "/tmp/ppp", kNowhere, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));

    why = look_at("/tmp/resolv.conf", trust::Folder::kShared, &st);
    if (why == nullptr && !S_ISREG(st.st_mode))
        why = "not a regular file";
    if (why)
        line(kWarn, "/tmp/resolv.conf", kPersist,
             "%s: a restarted dnsmasq has no upstream servers until the DHCP client or the PPP "
             "script writes them",
             why);
    else
        line(kOk, "/tmp/resolv.conf", kNowhere, "found");
}

} // namespace

void line(Level level, const char *item, See see, const char *format, ...) {
    static const char *const kLevels[] = {"ok", "warn", "fail"};
    ++counts[level];
    printf("%-4s %s: ", kLevels[level], item);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf(level != kOk ? " (see %s)\n" : "\n", kSeeText[see]);
}

const char *why_not() {
    return *trust::reason() ? trust::reason() : errno == ENOENT ? kMissing : strerror(errno);
}

const char *look_at(const char *path, trust::Folder folder, struct stat *st) {
    bool exists;
    if (!trust::look(path, folder, &exists, st))
        return why_not();
    return exists ? nullptr : kMissing;
}

} // namespace board

int main(int argc, char **argv) {
    using namespace board;
    if (argc == 2 && strcmp(argv[1], "--version") == 0)
        return puts("keeperd-check " ROUTERFW_VERSION) >= 0 && fflush(stdout) == 0 ? 0 : 1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        return puts("usage: keeperd --check\n"
                    "Checks the board keeperd runs on: one line for each thing keeperd needs.\n"
                    "See keeperd(8), BOARD CHECK.") >= 0 &&
                       fflush(stdout) == 0
                   ? 0
                   : 1;
    if (argc > 1) {
        fputs("usage: keeperd --check\n", stderr);
        return 2;
    }
    bool shell = check_shell();
    check_console();
    check_file_setting("KEEPERD_OUTPUT", kFail, kRefusesToStart, true, true);
    check_file_setting("KEEPERD_PIDFILE", kFail, kRefusesToStart, false, false);
    check_file_setting("KEEPERD_STATUS", kWarn, "no status record", false, true);
    check_store();
    Wan wan = check_variables();
    if (wan.has_port)
        check_wan_interface(wan.port);
    check_br0();
    check_usb_led();
    check_kernel_files();
    check_programs(wan);
    check_ps(shell);
    check_ppp_and_resolver();
    printf("keeperd --check: %d ok, %d warn, %d fail\n", counts[kOk], counts[kWarn], counts[kFail]);
    return fflush(stdout) == 0 && !ferror(stdout) && counts[kFail] == 0 ? 0 : 1;
}
