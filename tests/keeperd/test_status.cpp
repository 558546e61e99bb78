// SPDX-License-Identifier: MIT
// The status record: a scripted day of events with the record on and off,
// the record's lines at chosen moments, when it is written, and the file.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "checks.h"
#include "files.h"
#include "scripted.h"
#include "status.h"
#include "status_file.h"

namespace {

using support::read_file;
using support::TempDir;
using support::write_file;

constexpr int kInterval = 3;
constexpr int kDay = 24 * 3600 / kInterval;
const char kPs[] = "ps | grep ' mdnspr ' | grep -v grep | awk '{print $3}'";
const char kDevices[] = "cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'";
const char kCounter[] = "cat /proc/vexo_usbmon";

struct Line {
    std::string value;
    uint64_t cycle;
    bool operator==(const Line &o) const { return value == o.value && cycle == o.cycle; }
};
std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "\"" << l.value << "\" @" << l.cycle;
}

// The record's lines by key, in file order; "!" as a key for a line that
// isn't KEY=VALUE @CYCLE.
std::vector<std::pair<std::string, Line>> parse(const std::string &text) {
    std::vector<std::pair<std::string, Line>> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find('=');
        size_t stamp = line.rfind(" @");
        if (eq == std::string::npos || stamp == std::string::npos || stamp < eq) {
            lines.push_back({"!", {line, 0}});
            continue;
        }
        lines.push_back(
            {line.substr(0, eq),
             {line.substr(eq + 1, stamp - eq - 1), std::stoull(line.substr(stamp + 2))}});
    }
    return lines;
}

const std::vector<std::string> kKeyOrder = {
    "interval",    "reset",   "announce",  "wan_link", "wan_link_changes",
    "dhcp_signal", "usb_led", "dns_count", "dns_wan",  "dns_restart"};

// The cycles in which the sink was called, and where it writes.
std::vector<uint64_t> writes;
bool file_sink(const char *text, size_t length) {
    writes.push_back(status::cycle());
    return status_file::write(text, length);
}

// A router with a DHCP WAN on port 4, its client running, br0 up, no USB
// device; `day` maps a cycle to what happens before it.
class StatusDay : public Scripted {
  protected:
    void SetUp() override {
        Scripted::SetUp();
        writes.clear();
        w.nvram = {{"vlan2ports", "4"},     {"wan_proto", "dhcp"},  {"wan0_proto", "dhcp"},
                   {"wan0_ifname", "eth1"}, {"DeviceURL", "Bob's"}, {"wan0_pppoe_ifname", "ppp0"}};
        w.port_link[4] = 1;
        w.interfaces["eth1"] = {1000, "10.0.0.2"};
        w.interfaces["br0"].ipv4 = "192.168.1.1";
        w.files["/var/run/udhcpc0.pid"] = "1234\n";
        w.processes[1234] = "udhcpc";
        w.pipelines[kPs] = "4000\n";
    }

    void TearDown() override { status::set_sink(nullptr); }

    void usb(std::optional<std::string> counter) {
        if (counter) {
            w.pipelines[kDevices] = "T:  Bus=01 Lev=01 Ver= 2.00 Cls=00(>ifc )\n";
            w.pipelines[kCounter] = *counter;
        } else {
            w.pipelines.erase(kDevices);
        }
    }

    void link(int state) { w.port_link[4] = state; }

    // Runs the day from start-up; after each cycle that `check` names, calls
    // it with the cycle.
    void run(const std::map<int, std::function<void()>> &day, int cycles,
             const std::function<void(int)> &check = nullptr) {
        keeperd_start(kInterval);
        w.clock = 1000000;
        // The reset's pauses take their time, so that its tries of a save
        // that keeps failing come to an end.
        w.on_action = [&](const std::string &entry) {
            if (entry.rfind("sleep:", 0) == 0)
                w.clock += std::stoi(entry.substr(6));
        };
        for (int n = 1; n <= cycles; ++n) {
            auto event = day.find(n);
            if (event != day.end())
                event->second();
            keeperd_cycle();
            if (check)
                check(n);
            w.clock += kInterval;
        }
    }

    std::map<int, std::function<void()>> day() {
        return {
            {50, [&] { link(0); }},
            {60, [&] { link(1); }},
            {200, [&] { usb("1000\n"); }},
            {201, [&] { usb("3000000\n"); }},
            {203, [&] { usb("8000000\n"); }},
            {204, [&] { usb(std::nullopt); }},
            {210, [&] { usb("8000000\n"); }},
            {300, [&] { w.nvram["DeviceURL"] = "Kitchen"; }},
            {400, [&] { w.interfaces["br0"].ipv4 = "192.168.1.2"; }},
            {500, [&] { w.nvram["DeviceURL"] = "evil\nreset=none\\"; }},
            {600, [&] { w.nvram["DeviceURL"] = ""; }},
            {700, [&] { w.nvram["DeviceURL"] = "Kitchen"; }},
            {1200, [&] { w.pipelines[kPs] = "4060\n"; }},
            {2000,
             [&] {
                 w.files["/var/run/udhcpc0.pid"] = "999\n";
                 link(0);
             }},
            {2010,
             [&] {
                 w.files.erase("/var/run/udhcpc0.pid");
                 link(1);
             }},
            {2020,
             [&] {
                 w.files["/var/run/udhcpc0.pid"] = "1234\n";
                 link(2);
             }},
            {3000, [&] { w.nvram["wan0_proto"] = "pppoe"; }},
            {3010, [&] { w.files["/tmp/ppp/link.ppp0"] = ""; }},
            {3100, [&] { w.nvram["wan0_proto"] = "static"; }},
            {4000, [&] { w.files["/proc/load_default"] = "1\n"; }},
            {4001, [&] { w.files["/proc/load_default"] = "0\n"; }},
            {4100,
             [&] {
                 w.files["/proc/load_default"] = "1\n";
                 w.nvram_fails = "nvram:commit";
                 w.nvram_error = EROFS;
             }},
            {4102,
             [&] {
                 w.files["/proc/load_default"] = "0\n";
                 w.nvram_fails.clear();
             }},
            {5000, [&] { w.nvram["wps_proc_status"] = "1"; }},
            {6000, [&] { link(-1); }},
            {6010, [&] { link(2); }},
        };
    }
};

// With the record on, the day's trace (console, syslog, commands, signals,
// GPIO, nvram) is the one without it.
TEST_F(StatusDay, SameTraceWithTheRecordOnAndOff) {
    run(day(), kDay);
    Trace off = w.trace;

    reset_world();
    SetUp();
    TempDir dir;
    const char *reason;
    ASSERT_TRUE(status_file::take((dir / "status").c_str(), &reason)) << reason;
    status::set_sink(file_sink);
    run(day(), kDay);

    EXPECT_GT(off.size(), static_cast<size_t>(kDay));
    EXPECT_TRUE(w.trace == off) << "the traces differ, " << w.trace.size() << " and " << off.size()
                                << " entries";
    EXPECT_FALSE(writes.empty());
    EXPECT_FALSE(access((dir / "status.tmp").c_str(), F_OK) == 0);
}

// What the record says after chosen cycles of the day, read from its file.
TEST_F(StatusDay, RecordAtChosenMoments) {
    const std::string connected =
        "connected: wan0_proto=dhcp: eth1 has a link speed and an IPv4 address";
    const std::map<int, std::map<std::string, Line>> moments = {
        {1,
         {{"interval", {"3", 0}},
          {"reset", {"none", 0}},
          {"announce", {"first start: 'Bob's' at 192.168.1.1", 1}},
          {"wan_link", {"up", 1}},
          {"wan_link_changes", {"0", 0}},
          {"dhcp_signal", {"none", 0}},
          {"usb_led", {"steady high (no device)", 1}},
          {"dns_count", {"1", 1}},
          {"dns_wan", {connected, 1}},
          {"dns_restart", {"none", 0}}}},
        {50,
         {{"wan_link", {"down", 50}},
          {"wan_link_changes", {"1", 50}},
          {"dhcp_signal", {"SIGUSR2 to 1234", 50}},
          {"dns_count", {"0", 50}},
          {"dns_wan", {"not connected: the WAN port's link is down", 50}}}},
        // Counting alone writes nothing: the file keeps the count of cycle 60.
        {100,
         {{"wan_link", {"up", 60}},
          {"wan_link_changes", {"2", 60}},
          {"dhcp_signal", {"SIGUSR1 to 1234", 60}},
          {"dns_count", {"1", 60}},
          {"dns_wan", {connected, 60}}}},
        {161,
         {{"dns_count", {"0", 161}},
          {"dns_restart",
           {"102 connected cycles in a row, the last: wan0_proto=dhcp: eth1 has a "
            "link speed and an IPv4 address",
            161}}}},
        {200, {{"usb_led", {"steady low (idle)", 200}}}},
        {201, {{"usb_led", {"blink level 8", 201}}}},
        {202, {{"usb_led", {"steady low (idle)", 202}}}},
        {204, {{"usb_led", {"steady high (no device), blink level 8 not stopped", 204}}}},
        {210, {{"usb_led", {"steady low (idle)", 210}}}},
        {301, {{"announce", {"name change: 'Kitchen' at 192.168.1.1", 301}}}},
        {401, {{"announce", {"br0 address change: 'Kitchen' at 192.168.1.2", 401}}}},
        // A name can't start a line of its own.
        {501, {{"announce", {"name change: 'evil\\x0areset=none\\x5c' at 192.168.1.2", 501}}}},
        // The name emptied is a change; from then on an empty name starts
        // the services at each acting call (every fourth cycle here).
        {601, {{"announce", {"name change: '' at 192.168.1.2", 601}}}},
        {605, {{"announce", {"empty name: '' at 192.168.1.2", 605}}}},
        {609, {{"announce", {"empty name: '' at 192.168.1.2", 609}}}},
        {701, {{"announce", {"name change: 'Kitchen' at 192.168.1.2", 701}}}},
        {1201, {{"announce", {"memory growth: 'Kitchen' at 192.168.1.2", 1201}}}},
        {2000, {{"dhcp_signal", {"SIGUSR2 not sent: 999 is no running udhcpc", 2000}}}},
        {2010,
         {{"dhcp_signal", {"SIGUSR1 not sent: /var/run/udhcpc0.pid can't be read", 2010}},
          {"wan_link_changes", {"4", 2010}}}},
        {2020, {{"wan_link", {"up (state 2)", 2020}}, {"dhcp_signal", {"SIGUSR1 to 1234", 2020}}}},
        {3000,
         {{"dns_wan", {"not connected: wan0_proto=pppoe: /tmp/ppp/link.ppp0 is not there", 3000}}}},
        {3010, {{"dns_wan", {"connected: wan0_proto=pppoe: /tmp/ppp/link.ppp0 is there", 3010}}}},
        {3100, {{"dns_wan", {"connected: wan0_proto=static: no test", 3100}}}},
        {4000, {{"reset", {"requested: saved, reboot run", 4000}}}},
        {4100,
         {{"reset",
           {"requested: not saved after 11 tries (Read-only file system), reboot run", 4100}}}},
        {4101,
         {{"reset",
           {"requested: not saved after 11 tries (Read-only file system), reboot run", 4101}}}},
        {6000,
         {{"wan_link", {"up (state 2)", 2020}},
          {"dns_wan", {"undecided: the WAN port's link state can't be read", 6000}}}},
        // The count went on from where the unreadable link left it.
        {6010, {{"dns_wan", {"connected: wan0_proto=static: no test", 6010}}}},
    };
    TempDir dir;
    const std::string path = dir / "status";
    const char *reason;
    ASSERT_TRUE(status_file::take(path.c_str(), &reason)) << reason;
    status::set_sink(file_sink);
    run(day(), 6010, [&](int n) {
        auto moment = moments.find(n);
        if (moment == moments.end())
            return;
        SCOPED_TRACE("after cycle " + std::to_string(n));
        auto lines = parse(read_file(path));
        std::vector<std::string> keys;
        for (const auto &line : lines)
            keys.push_back(line.first);
        ASSERT_EQ(keys, kKeyOrder) << read_file(path);
        std::map<std::string, Line> record(lines.begin(), lines.end());
        for (const auto &expected : moment->second)
            EXPECT_EQ(record[expected.first], expected.second) << expected.first;
    });

    // Written in the cycles in which something else than the count changed:
    // the first, the link's changes, the restarts while the link was up
    // between them (161, 263, ...), the LED's and the announcer's.
    auto written = [&](uint64_t from, uint64_t to) {
        std::vector<uint64_t> in;
        for (uint64_t c : writes) {
            if (c >= from && c <= to)
                in.push_back(c);
        }
        return in;
    };
    EXPECT_EQ(written(1, 199), (std::vector<uint64_t>{1, 50, 60, 161}));
    EXPECT_EQ(written(200, 299), (std::vector<uint64_t>{200, 201, 202, 203, 204, 210, 263}));
    // A stale WPS indication changes no key.
    EXPECT_EQ(written(4980, 5020), std::vector<uint64_t>{});
}

// A record that can't be written is said once, kept for the next cycle and
// written as soon as it can be.
TEST_F(StatusDay, FailedWriteIsSaidOnceAndTriedAgain) {
    TempDir dir;
    const std::string path = dir / "status";
    write_file(path + ".tmp", "left by a killed run");
    const char *reason;
    ASSERT_TRUE(status_file::take(path.c_str(), &reason)) << reason;
    status::set_sink(file_sink);
    run({}, 1);
    EXPECT_NE(read_file(path).find("wan_link=up @1\n"), std::string::npos) << read_file(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);

    // The record's place taken by a folder: the rename fails.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    const std::string said = "print:keeperd: status record " + path +
                             " not written (Is a directory): trying again next cycle\n";
    auto said_times = [&] { return std::count(w.trace.begin(), w.trace.end(), said); };
    link(0);
    keeperd_cycle();
    EXPECT_EQ(said_times(), 1);
    keeperd_cycle();
    keeperd_cycle();
    EXPECT_EQ(said_times(), 1);
    EXPECT_EQ(writes.size(), 4u) << "one write and three tries";
    EXPECT_FALSE(access((path + ".tmp").c_str(), F_OK) == 0);

    ASSERT_EQ(rmdir(path.c_str()), 0);
    keeperd_cycle();
    EXPECT_NE(read_file(path).find("wan_link=down @2\n"), std::string::npos) << read_file(path);
    keeperd_cycle();
    EXPECT_EQ(writes.size(), 5u);
}

// The folder is held from the start, and checked again at each write: once
// others can write it, no record goes there, until it is closed again.
TEST_F(StatusDay, FolderOpenedToOthersTakesNoRecord) {
    TempDir dir;
    const std::string path = dir / "status";
    const char *reason;
    ASSERT_TRUE(status_file::take(path.c_str(), &reason)) << reason;
    status::set_sink(file_sink);
    run({}, 1);
    const std::string first = read_file(path);

    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string said = "print:keeperd: status record " + path +
                             " not written (Operation not permitted): trying again next cycle\n";
    link(0);
    keeperd_cycle();
    EXPECT_EQ(std::count(w.trace.begin(), w.trace.end(), said), 1);
    EXPECT_EQ(read_file(path), first);
    EXPECT_FALSE(access((path + ".tmp").c_str(), F_OK) == 0);

    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    keeperd_cycle();
    EXPECT_NE(read_file(path).find("wan_link=down @2\n"), std::string::npos) << read_file(path);
}

// Values are escaped, and a value too long for its line is cut visibly.
TEST(StatusValue, EscapedAndCutVisibly) {
    struct Case {
        std::string handed;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\\x0ab"},
        {"tab\there", "tab\\x09here"},
        {"back\\slash", "back\\x5cslash"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {std::string(400, 'x'), std::string(188, 'x') + "..."},
        {std::string(187, 'x') + "\xc3\xa9", std::string(187, 'x') + "..."},
        {std::string(181, 'x') + "\n\n\n\n", std::string(181, 'x') + "\\x0a..."},
        {std::string(186, 'x') + "\xc3\xa9!", std::string(186, 'x') + "\xc3\xa9..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.handed);
        status::reset();
        status::set(status::Key::kDnsWan, "%s", c.handed.c_str());
        EXPECT_EQ(status::value(status::Key::kDnsWan), c.shown);
    }
}

} // namespace
