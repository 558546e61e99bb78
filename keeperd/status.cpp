// SPDX-License-Identifier: MIT
#include "status.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace status {
namespace {

// Room for the longest value a check hands (a reason with a 31-byte device
// name, every byte of it escaped). A longer one, an interface name from
// nvram say, is cut where it ends in "...", never silently.
constexpr size_t kValueSize = 192;
constexpr size_t kNameSize = 20;
constexpr char kCut[] = "...";

struct Slot {
    char value[kValueSize];
    uint64_t cycle;
    bool changed;
};

const char *const kNames[kKeys] = {"interval",         "reset",       "announce", "wan_link",
                                   "wan_link_changes", "dhcp_signal", "usb_led",  "dns_count",
                                   "dns_wan",          "dns_restart"};

Slot slots[kKeys];
uint64_t current;
// A change of a key other than a counter that no sink has taken yet.
bool pending;
Sink sink;

// Every line at its longest: name, "=", value, " @", 20 digits, newline.
char record[kKeys * (kNameSize + kValueSize + 24)];

// Copies `text` into `out` with control characters and backslashes written
// as \xHH, so that no value can end its line or start another; a text that
// doesn't fit ends in "..." after its last whole character.
void escape(const char *text, char *out, size_t size) {
    size_t used = 0;
    const size_t room = size - sizeof kCut;
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        const bool plain = c >= 0x20 && c != 0x7f && c != '\\';
        size_t n = plain ? 1 : 4;
        if (used + n > room) {
            // A UTF-8 character cut in its middle goes whole.
            if ((c & 0xC0) == 0x80) {
                while (used > 0 && (static_cast<unsigned char>(out[used - 1]) & 0xC0) == 0x80)
                    --used;
                if (used > 0)
                    --used;
            }
            memcpy(out + used, kCut, sizeof kCut);
            return;
        }
        if (plain)
            out[used] = static_cast<char>(c);
        else
            snprintf(out + used, 5, "\\x%02x", c);
        used += n;
    }
    out[used] = '\0';
}

enum class Kind { kState, kEvent, kCounter };

void hand(Key key, Kind kind, const char *format, va_list args) {
    // Longer than the value can be, so that a cut shows in escape().
    char raw[kValueSize + 1];
    if (vsnprintf(raw, sizeof raw, format, args) < 0)
        return;
    char text[kValueSize];
    escape(raw, text, sizeof text);
    Slot &slot = slots[static_cast<int>(key)];
    if (kind != Kind::kEvent && strcmp(slot.value, text) == 0)
        return;
    memcpy(slot.value, text, sizeof text);
    slot.cycle = current;
    slot.changed = true;
    if (kind != Kind::kCounter)
        pending = true;
}

void hand(Key key, Kind kind, const char *format, ...) __attribute__((format(printf, 3, 4)));
void hand(Key key, Kind kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    hand(key, kind, format, args);
    va_end(args);
}

size_t render() {
    size_t used = 0;
    for (int i = 0; i < kKeys; ++i) {
        int n = snprintf(record + used, sizeof record - used, "%s=%s @%llu\n", kNames[i],
                         slots[i].value, static_cast<unsigned long long>(slots[i].cycle));
        if (n < 0 || static_cast<size_t>(n) >= sizeof record - used)
            break;
        used += static_cast<size_t>(n);
    }
    return used;
}

} // namespace

void set(Key key, const char *format, ...) {
    va_list args;
    va_start(args, format);
    hand(key, Kind::kState, format, args);
    va_end(args);
}

void event(Key key, const char *format, ...) {
    va_list args;
    va_start(args, format);
    hand(key, Kind::kEvent, format, args);
    va_end(args);
}

void count(Key key, long long value) {
    hand(key, Kind::kCounter, "%lld", value);
}

const char *name(Key key) {
    return kNames[static_cast<int>(key)];
}

const char *value(Key key) {
    return slots[static_cast<int>(key)].value;
}

uint64_t changed_at(Key key) {
    return slots[static_cast<int>(key)].cycle;
}

bool changed(Key key) {
    return slots[static_cast<int>(key)].changed;
}

uint64_t cycle() {
    return current;
}

void set_sink(Sink s) {
    sink = s;
}

void begin_cycle() {
    ++current;
}

void end_cycle() {
    if (!pending)
        return;
    if (sink && !sink(record, render()))
        return;
    pending = false;
    for (Slot &slot : slots)
        slot.changed = false;
}

void reset() {
    memset(slots, 0, sizeof slots);
    current = 0;
    pending = false;
}

} // namespace status
