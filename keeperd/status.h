// SPDX-License-Identifier: MIT
// The status record: what each check last decided and why, as a few
// key=value lines. Each check hands its own keys here; the record never
// reads a check's state. After a cycle in which a key other than a counter
// changed, the finished record goes to a sink: the daemon's file
// (status_file.h), a test's capture, or keeperd-sim's trace. Handing keys
// costs no system call.
//
// A line is `KEY=VALUE @CYCLE`, CYCLE being the cycle of the key's last
// change (0 for start-up). A value never holds a line end: control
// characters and backslashes are written as \xHH.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace status {

// The keys, in the order of the record's lines, each with its owner.
enum class Key {
    kInterval,       // the loop
    kReset,          // the factory-reset request check
    kAnnounce,       // the service announcer supervisor
    kWanLink,        // the WAN link watcher
    kWanLinkChanges, // the WAN link watcher
    kDhcpSignal,     // the WAN link watcher
    kUsbLed,         // the USB LED update
    kDnsCount,       // the DNS forwarder refresher (a counter)
    kDnsWan,         // the DNS forwarder refresher
    kDnsRestart,     // the DNS forwarder refresher
};
constexpr int kKeys = 10;

// A state: a change of its text is a change of the key.
void set(Key key, const char *format, ...) __attribute__((format(printf, 2, 3)));
// An event (a start, a restart, a signal): each one is a change, even with
// the text of the one before.
void event(Key key, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A counter: its change alone doesn't make the record be written.
void count(Key key, long long value);

// The record as it stands: a key's name, value (escaped) and the cycle of
// its last change.
const char *name(Key key);
const char *value(Key key);
uint64_t changed_at(Key key);
// Whether the key changed since the record was last handed to the sink.
bool changed(Key key);
// The cycle under way (0 before the first).
uint64_t cycle();

// Where a finished record goes, as `length` bytes of text. False when it
// could not be delivered: the same record, with what changes meanwhile, is
// handed again at the end of the next cycle.
using Sink = bool (*)(const char *text, size_t length);
// nullptr: nowhere (the default).
void set_sink(Sink sink);

// The loop calls these around each cycle's checks.
void begin_cycle();
void end_cycle();

// Empties every key and counts cycles from 0 again; the sink stays.
void reset();

} // namespace status
