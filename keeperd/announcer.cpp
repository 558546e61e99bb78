// SPDX-License-Identifier: MIT
// Service announcer supervisor: keeps mdnspr and the NetBIOS name service
// announcing the device's name on the LAN bridge br0.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include "checks.h"
#include "platform/nvram.h"
#include "status.h"
#include "world.h"

// When the check last acted and last checked mdnspr's memory, in seconds of
// world::steady_seconds(); 0 until the first time.
int64_t last_check_time;
int64_t last_mem_check_time;
char hostname[32];

namespace {

constexpr int64_t kCheckPeriod = 10;
constexpr int64_t kMemCheckPeriod = 3600;
constexpr int kMemGrowthLimit = 50;
// ps prints mdnspr's memory size; only its first 4 characters are compared.
constexpr size_t kMemFigureSize = 5;

char pre_mem_size[kMemFigureSize];
int kill_flag;
uint32_t last_br0_ip; // network byte order; 0 until started with an address
char last_service_name[129];
// Whether the services were ever started, for the status record.
bool started;

void check_memory() {
    char figure[kMemFigureSize] = "";
    if (Stream ps = world::pipeline("ps | grep ' mdnspr ' | grep -v grep | awk '{print $3}'")) {
        if (fgets(figure, sizeof figure, ps.get()) == nullptr)
            figure[0] = '\0';
    }
    if (!isNumOnly(figure)) {
        pre_mem_size[0] = '\0';
    } else if (pre_mem_size[0] == '\0') {
        memcpy(pre_mem_size, figure, sizeof pre_mem_size);
    } else if (atoi(figure) - atoi(pre_mem_size) >= kMemGrowthLimit) {
        world::shell("killall mdnspr");
        pre_mem_size[0] = '\0';
        kill_flag = 1;
    }
}

// br0's IPv4 address in network byte order, or nothing when it can't be read.
bool read_br0_address(uint32_t *address) {
    UniqueFd s = world::dgram_socket();
    if (!s)
        return false;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    memcpy(req.ifr_name, "br0", sizeof "br0");
    req.ifr_addr.sa_family = AF_INET;
    if (world::ioctl(s, SIOCGIFADDR, &req) < 0)
        return false;
    struct sockaddr_in sin;
    memcpy(&sin, &req.ifr_addr, sizeof sin);
    *address = sin.sin_addr.s_addr;
    return true;
}

// A name longer than hostname holds is announced cut to its first 31 bytes,
// backed off to the start of a UTF-8 character so that none is left broken.
// Names are compared in that cut form too, so a long name that stays the same
// does not restart the services.
void copy_device_name(const char *name) {
    size_t n = strlen(name);
    if (n >= sizeof hostname) {
        n = sizeof hostname - 1;
        for (int i = 0; i < 3 && n > 0 && (name[n] & 0xC0) == 0x80; ++i)
            --n;
    }
    memcpy(hostname, name, n);
    hostname[n] = '\0';
}

// The quoted name stands inside single quotes on the command line, so the
// line is sized to fit whatever the name holds; a cut line could lose the
// closing quote or the trailing "&" that keeps us from waiting on mdnspr.
MallocString mdnspr_command(const char *address, const char *quoted) {
    static const char format[] = "mdnspr %s '%s' '%s' %s %d &";
    int n = snprintf(nullptr, 0, format, address, quoted, quoted, "_http._tcp.", 80);
    if (n < 0)
        return nullptr;
    MallocString line(static_cast<char *>(malloc(static_cast<size_t>(n) + 1)));
    if (line)
        snprintf(line.get(), static_cast<size_t>(n) + 1, format, address, quoted, quoted,
                 "_http._tcp.", 80);
    return line;
}

// Why the services are started again, for the status record: the first
// start, or every condition that holds, in this order.
void start_reasons(uint32_t address, char *why, size_t size) {
    const bool empty = hostname[0] == '\0' && last_service_name[0] == '\0';
    const bool holds[] = {!started, started && kill_flag == 1, started && address != last_br0_ip,
                          started && empty,
                          started && !empty && strcmp(last_service_name, hostname) != 0};
    static const char *const kReasons[] = {"first start", "memory growth", "br0 address change",
                                           "empty name", "name change"};
    const char *separator = "";
    int used = 0;
    why[0] = '\0';
    for (size_t i = 0; i < sizeof holds; ++i) {
        if (holds[i] && used >= 0 && static_cast<size_t>(used) < size) {
            used += snprintf(why + used, size - used, "%s%s", separator, kReasons[i]);
            separator = ", ";
        }
    }
}

void start_services(uint32_t address, const char *why) {
    MallocString quoted(str_replace(hostname, "'", "'\\''"));
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    MallocString command = quoted ? mdnspr_command(dotted, quoted.get()) : nullptr;
    // Without memory for the command nothing is started and no state
    // changes, so the next acting call tries again.
    if (!command)
        return;

    world::print("br0 ip is %s\n", dotted);
    if (last_br0_ip != 0)
        world::shell("killall mdnspr");
    world::print("%s\n", command.get());
    world::shell(command.get());
    last_br0_ip = address;
    memcpy(last_service_name, hostname, sizeof hostname);
    kill_flag = 0;
    world::shell("/bin/v-exo_nmbd.sh");
    started = true;
    status::event(status::Key::kAnnounce, "%s: '%s' at %s", why, hostname, dotted);
}

} // namespace

void check_mdnspr_nmbd() {
    // The periods are measured on the steady clock, so that setting the wall
    // clock back neither freezes the check nor, set forward, rushes it. A
    // stamp of 0 is a period that never started: the first call acts and
    // checks the memory, however short the clock's count since boot.
    int64_t now = world::steady_seconds();
    if (last_check_time != 0 && now - last_check_time <= kCheckPeriod)
        return;
    if (last_mem_check_time == 0 || now - last_mem_check_time >= kMemCheckPeriod) {
        last_mem_check_time = now;
        check_memory();
    }
    last_check_time = now;

    // Without br0's address nothing is started: an mdnspr announcing 0.0.0.0
    // would never be killed when the real address comes.
    uint32_t address;
    if (!read_br0_address(&address))
        return;
    const char *name = nvram_get("DeviceURL");
    copy_device_name(name ? name : "");

    if (address != last_br0_ip || kill_flag == 1 || last_service_name[0] == '\0' ||
        strcmp(last_service_name, hostname) != 0) {
        char why[64];
        start_reasons(address, why, sizeof why);
        start_services(address, why);
    }
}

char *str_replace(const char *text, const char *pattern, const char *replacement) {
    if (text == nullptr || pattern == nullptr || *pattern == '\0')
        return nullptr;
    if (replacement == nullptr)
        replacement = "";
    size_t text_len = strlen(text);
    size_t pattern_len = strlen(pattern);
    size_t replacement_len = strlen(replacement);

    size_t count = 0;
    for (const char *p = text; (p = strstr(p, pattern)) != nullptr; p += pattern_len)
        ++count;
    // The new length, refused when it would not fit a size_t with its
    // terminator.
    size_t len;
    if (replacement_len >= pattern_len) {
        size_t growth;
        if (__builtin_mul_overflow(count, replacement_len - pattern_len, &growth) ||
            __builtin_add_overflow(text_len, growth, &len) || len == SIZE_MAX)
            return nullptr;
    } else {
        len = text_len - count * (pattern_len - replacement_len);
    }

    char *result = static_cast<char *>(malloc(len + 1));
    if (result == nullptr)
        return nullptr;
    char *out = result;
    const char *p = text;
    for (const char *match; (match = strstr(p, pattern)) != nullptr; p = match + pattern_len) {
        memcpy(out, p, static_cast<size_t>(match - p));
        out += match - p;
        memcpy(out, replacement, replacement_len);
        out += replacement_len;
    }
    memcpy(out, p, strlen(p) + 1);
    return result;
}

int isNumOnly(const char *text) {
    if (text == nullptr || *text == '\0')
        return 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return 0;
    }
    return 1;
}

void check_mdnspr_nmbd_reset() {
    last_check_time = 0;
    last_mem_check_time = 0;
    memset(hostname, 0, sizeof hostname);
    memset(pre_mem_size, 0, sizeof pre_mem_size);
    kill_flag = 0;
    last_br0_ip = 0;
    memset(last_service_name, 0, sizeof last_service_name);
    started = false;
    status::set(status::Key::kAnnounce, "none");
}
