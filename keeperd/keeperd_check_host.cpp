// SPDX-License-Identifier: MIT
// The items of keeperd-check that our host platform decides: the store's
// two files, the interface that stands for the WAN port, and the folder of
// the USB LED.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "keeperd_check.h"
#include "platform/host/host.h"
#include "platform/host/util.h"
#include "unique.h"

namespace board {
namespace {

// statfs's f_type of a file system that is gone at every reboot.
constexpr uint32_t kTmpfs = 0x01021994;
constexpr uint32_t kRamfs = 0x858458f6;

// The file systems that a board keeps a store on, to name them.
const struct {
    uint32_t type;
    const char *name;
} kFileSystems[] = {
    {kTmpfs, "tmpfs"}, {kRamfs, "ramfs"},     {0xef53, "ext2/3/4"},
    {0x72b6, "jffs2"}, {0x24051905, "ubifs"}, {0x794c7630, "overlayfs"},
};

const char kNotSaved[] = "the factory reset is not saved";
const char kNoLink[] = "the WAN link is never read";

// Nobody else may write the working copy's folder; nothing makes it.
void check_working_copy() {
    const char *path = nvram_working_file();
    trust::Place place;
    const char *why = nullptr;
    if (!trust::locate(path, trust::Folder::kPrivate, &place))
        why = why_not();
    else if (place.exists && !S_ISREG(place.st.st_mode))
        why = "not a regular file";
    if (why)
        line(kFail, "NVRAM_FILE", kPersist, "%s (%s): %s", path, why, kNotSaved);
    else
        line(kOk, "NVRAM_FILE", kNowhere, "%s%s", path, place.exists ? "" : ", not made yet");
}

// The committed copy must survive a reboot. A commit makes its missing
// folders, so the nearest folder that is there tells where it will live.
void check_committed_copy() {
    const char *path = nvram_commit_file();
    char at[PATH_MAX];
    snprintf(at, sizeof at, "%s", path);
    trust::Place place;
    const char *why = nullptr;
    bool made = false;
    while (!trust::locate(at, trust::Folder::kShared, &place)) {
        char *slash = strrchr(at, '/');
        if (errno != ENOENT || *trust::reason() || slash == nullptr || slash == at) {
            why = why_not();
            break;
        }
        *slash = '\0';
        made = true;
    }
    struct statfs fs;
    if (why == nullptr && place.exists && !made && !S_ISREG(place.st.st_mode))
        why = "not a regular file";
    else if (why == nullptr && fstatfs(place.dir.get(), &fs) != 0)
        why = strerror(errno);
    else if (why == nullptr && (fs.f_flags & ST_RDONLY))
        why = "a read-only file system";
    if (why) {
        line(kFail, "NVRAM_COMMIT_FILE", kPersist, "%s (%s): %s", path, why, kNotSaved);
        return;
    }
    uint32_t type = static_cast<uint32_t>(fs.f_type);
    char name[16];
    snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(type));
    for (const auto &known : kFileSystems) {
        if (known.type == type)
            snprintf(name, sizeof name, "%s", known.name);
    }
    char content[32] = "its folder made by a commit";
    bool broken = false;
    if (!made && !place.exists) {
        snprintf(content, sizeof content, "not committed yet");
    } else if (!made) {
        UniqueFd fd = trust::open_at(&place, O_RDONLY, trust::Type::kRegular);
        size_t length = 0;
        MallocString data(fd ? host::read_all(fd.get(), place.st, NVRAM_SIZE_LIMIT, &length)
                             : nullptr);
        long records = data ? nvram_records(data.get(), length) : -1;
        broken = records < 0;
        snprintf(content, sizeof content, broken ? "broken" : "%ld variables", records);
    }
    bool lost = type == kTmpfs || type == kRamfs;
    line(lost || broken ? kWarn : kOk, "NVRAM_COMMIT_FILE", kPersist, "%s, %s, on %s%s", path,
         content, name,
         lost     ? ": lost at every reboot"
         : broken ? ": read as an empty store"
                  : "");
}

} // namespace

void check_store() {
    check_working_copy();
    check_committed_copy();
}

// The carrier of the WAN port's interface is the WAN link, read every
// cycle.
void check_wan_interface(int port) {
    char item[16];
    snprintf(item, sizeof item, "port %d", port);
    char ifname[IFNAMSIZ];
    char path[PATH_MAX];
    if (!host::port_file(port, "carrier", ifname, sizeof ifname, path, sizeof path)) {
        line(kFail, item, kEnvironment, "no interface in KEEPERD_PORTS: %s", kNoLink);
        return;
    }
    const char *why = nullptr;
    char carrier[4] = "";
    UniqueFd fd = trust::open(path, O_RDONLY, trust::Type::kRegular);
    if (!fd)
        why = why_not();
    else if (read(fd.get(), carrier, sizeof carrier - 1) < 0)
        why = errno == EINVAL ? "the interface is down" : strerror(errno);
    else if (carrier[0] != '0' && carrier[0] != '1')
        why = "no link state";
    if (why) {
        line(kFail, item, kKernel, "%s, %s (%s): %s", ifname, path, why, kNoLink);
        return;
    }
    // A DSA conduit is the CPU's link to a switch: its carrier is up while
    // the switch is, whatever the WAN cable does.
    char dsa[PATH_MAX];
    struct stat st;
    if (host::port_file(port, "dsa", ifname, sizeof ifname, dsa, sizeof dsa) &&
        look_at(dsa, trust::Folder::kShared, &st) == nullptr) {
        line(kFail, item, kKernel,
             "%s, a DSA conduit (%s): its carrier stays up whatever the WAN cable does", ifname,
             dsa);
        return;
    }
    line(kOk, item, kNowhere, "%s, carrier read from %s (link %s)", ifname, path,
         carrier[0] == '1' ? "up" : "down");
}

// The USB LED is pin 4; a list of LEDs without it leaves the LED to the
// kernel. Its files are written, never made, in the LED class.
void check_usb_led() {
    const char item[] = "LED of GPIO 4";
    char led[64];
    char folder[PATH_MAX];
    char path[PATH_MAX];
    if (!host::led_file(4, nullptr, led, sizeof led, folder, sizeof folder)) {
        line(kOk, item, kNowhere, "none in KEEPERD_GPIO_LEDS: left to the kernel");
        return;
    }
    static const char *const kLedFiles[] = {"brightness", "trigger"};
    for (const char *file : kLedFiles) {
        struct stat st;
        const char *why = host::led_file(4, file, led, sizeof led, path, sizeof path)
                              ? look_at(path, trust::Folder::kShared, &st)
                              : strerror(ENAMETOOLONG);
        if (why == nullptr && !S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (why == nullptr && !(st.st_mode & (st.st_uid == geteuid() ? S_IWUSR : S_IWOTH)))
            why = "not writable";
        if (why) {
            line(kFail, item, kKernel, "%s, %s (%s): the USB LED is not driven", led, path, why);
            return;
        }
    }
    line(kOk, item, kNowhere, "%s, %s/brightness and trigger", led, folder);
}

} // namespace board
