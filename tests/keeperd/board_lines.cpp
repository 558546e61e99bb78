// SPDX-License-Identifier: MIT
// keeperd --check on a board where everything keeperd needs is there, then
// with one piece taken away at a time: the piece shows on its own line,
// named, with its level, the other lines stay as they were (but those that
// follow from it), and the exit status says whether anything failed.

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "files.h"
#include "process.h"

namespace {

using board::Board;
using board::Line;

// Every test of this fixture uses the one Board of the process. Each test must leave the board as
// it found it for the tests after it.
class BoardCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without root, the unshare, mounts and ip commands would fail, so the tests are skipped
        // instead.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the board is made of namespaces, mounts and interfaces";
        // The first test that gets here makes the board. If making it failed, every test in the
        // fixture fails at this line with make's reason.
        ASSERT_EQ(Board::get().failure(), "");
    }
};

// The lines of the full board; the committed copy's file system is named
// after the line.
const std::vector<std::string> kFullBoard = {
    "ok   shell: /bin/sh",
    "ok   KEEPERD_CONSOLE: $D/console",
    "ok   KEEPERD_OUTPUT: $D/run/output",
    "ok   KEEPERD_PIDFILE: $D/run/keeperd.pid",
    "ok   KEEPERD_STATUS: $D/run/keeperd.status",
    "ok   NVRAM_FILE: $D/store/nvram",
    "ok   NVRAM_COMMIT_FILE: $D/flash/nvram, 5 variables, on ",
    "ok   vlan2ports: \"4 3 2 1 0 5*\": WAN port 4",
    "ok   wan_proto: dhcp",
    "ok   wan0_proto: dhcp",
    "ok   wan0_ifname: vwan",
    "ok   DeviceURL: \"router\"",
    "ok   port 4: vwan, carrier read from $D/sys/class/net/vwan/carrier (link up)",
    "ok   br0: 192.168.1.1",
    "ok   LED of GPIO 4: usb, $D/leds/usb/brightness and trigger",
    "ok   /proc/bus/usb/devices: found",
    "warn /proc/vexo_usbmon: missing: the USB LED never blinks "
    "(see docs/INTEGRATION.md, \"The kernel's files\")",
    "warn /proc/load_default: missing: the reset button does nothing "
    "(see docs/INTEGRATION.md, \"The kernel's files\")",
    "ok   PATH: $D/bin",
    "ok   program vx_gpio: $D/bin/vx_gpio",
    "ok   program reboot: $D/bin/reboot",
    "ok   program mdnspr: $D/bin/mdnspr",
    "ok   program /bin/v-exo_nmbd.sh: /bin/v-exo_nmbd.sh",
    "ok   program killall: $D/bin/killall",
    "ok   program ps: $D/bin/ps",
    "ok   program grep: $D/bin/grep",
    "ok   program awk: $D/bin/awk",
    "ok   program cat: $D/bin/cat",
    "ok   program sleep: $D/bin/sleep",
    "ok   program ipv6cmd: $D/bin/ipv6cmd",
    "ok   program /usr/sbin/dnsmasq: /usr/sbin/dnsmasq",
    "ok   program ifconfig: $D/bin/ifconfig",
    "ok   program route: $D/bin/route",
    "ok   program rc: $D/bin/rc",
    "ok   ps: PID USER VSZ STAT COMMAND (BusyBox's)",
    "ok   /tmp/ppp: mode 0755",
    "ok   /tmp/resolv.conf: found",
};

// The text is split at each newline, and a final newline adds no empty line. For example, "a\nb\n"
// and "a\nb" both give {"a", "b"}, and "" gives {}.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

TEST_F(BoardCheck, FullBoardIsAllThereButTheVendorsProcFiles) {
    Board &board = Board::get();
    support::RunResult result = board.check();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = split_lines(result.out);
    // The one extra line is the summary that follows the item lines.
    ASSERT_EQ(lines.size(), kFullBoard.size() + 1) << result.out;
    for (size_t i = 0; i < kFullBoard.size(); ++i) {
        std::string expected = board.expand(kFullBoard[i]);
        // Every line except the committed copy's is compared whole, after $D is expanded.
        if (expected.find("NVRAM_COMMIT_FILE") == std::string::npos) {
            EXPECT_EQ(lines[i], expected);
            continue;
        }
        // The board's folder is on the machine's disk, which is no tmpfs on
        // the machines we know; where it is one, the copy is lost at a reboot.
        if (board.persistent()) {
            // The line must start with the expected text, which ends in "on ", and the file
            // system's name follows it. Exactly one ": " means the line adds no consequence after
            // the name.
            EXPECT_EQ(lines[i].rfind(expected, 0), 0u) << lines[i];
            EXPECT_EQ(lines[i].find(": "), lines[i].rfind(": ")) << lines[i];
        } else {
            // On a tmpfs or ramfs, the committed copy's line names that loss instead.
            EXPECT_NE(lines[i].find("lost at every reboot"), std::string::npos) << lines[i];
        }
    }
    std::string summary;
    std::vector<Line> parsed = board::lines_of(result.out, &summary);
    EXPECT_EQ(lines.back(), board::summary_of(parsed));
    // kFullBoard has 37 lines: 35 ok and 2 warn. Where $D does not persist, the committed copy's
    // line turns from ok to warn, giving 34 and 3.
    EXPECT_EQ(lines.back(), board.persistent() ? "keeperd --check: 35 ok, 2 warn, 0 fail"
                                               : "keeperd --check: 34 ok, 3 warn, 0 fail");
}

// One piece of the board taken away.
struct Piece {
    const char *name;
    std::vector<std::string> store;    // changes to the store's variables
    std::vector<std::string> settings; // changes to keeperd's settings
    std::string take;                  // a shell command that takes it away, or ""
    std::string put_back;              // and one that puts it back
    std::string item;                  // the line that shows it
    std::string level;
    // The text is searched for as a substring of the line's text, after $D is expanded.
    std::string names; // text of the line that names it ($D expanded)
    // The expected exit status is 1 when any line fails and 0 otherwise; each case in this list
    // pairs 1 with "fail" and 0 with "warn" or "ok".
    int status;
    // Other items whose lines follow from it; "*" for any.
    std::vector<std::string> also = {};
};

// gtest prints a parameter with this operator, so a failure names the piece instead of dumping its
// bytes.
std::ostream &operator<<(std::ostream &out, const Piece &piece) {
    return out << piece.name;
}

// Each line by its item.
std::map<std::string, Line> by_item(const std::vector<Line> &lines) {
    std::map<std::string, Line> items;
    for (const Line &line : lines)
        items[line.item] = line;
    return items;
}

class PieceTaken : public BoardCheck, public ::testing::WithParamInterface<Piece> {};

TEST_P(PieceTaken, ShowsOnItsLine) {
    const Piece &piece = GetParam();
    Board &board = Board::get();
    // This run happens before anything is taken away. It is the baseline that the other lines are
    // compared with.
    support::RunResult full = board.check();

    // The store is changed before the take command, so a piece can set the variables its line
    // depends on and remove a file in the same case.
    board.write_store(piece.store);
    if (!piece.take.empty()) {
        ASSERT_EQ(board.sh(piece.take), "");
    }
    support::RunResult result = board.check(piece.settings);
    // The piece is put back and the store rewritten before any check. This leaves the full board
    // for the next case even when an expectation below fails.
    if (!piece.put_back.empty()) {
        EXPECT_EQ(board.sh(piece.put_back), "");
    }
    board.write_store();

    std::string summary;
    std::vector<Line> lines = board::lines_of(result.out, &summary);
    std::map<std::string, Line> items = by_item(lines);
    // Exactly one line must carry the piece's item. A missing item would make the lookups below
    // insert an empty Line.
    ASSERT_EQ(items.count(piece.item), 1u) << result.out;
    const Line &line = items[piece.item];
    EXPECT_EQ(line.level, piece.level) << result.out;
    EXPECT_NE(line.text.find(board.expand(piece.names)), std::string::npos) << line.text;
    // A warning or a failure says where to read more.
    EXPECT_EQ(line.text.find(" (see ") != std::string::npos, line.level != "ok") << line.text;
    // The summary keeperd printed must agree with the levels of the lines it printed.
    EXPECT_EQ(summary, board::summary_of(lines));
    EXPECT_EQ(result.status, piece.status) << result.out << result.err;

    // "*" marks pieces that can change any line. For these, only the piece's own line is checked.
    if (!piece.also.empty() && piece.also[0] == "*")
        return;
    // The lines that follow from the piece are dropped from both runs. The piece's own line is
    // dropped too, since it was checked above.
    std::map<std::string, Line> before = by_item(board::lines_of(full.out));
    for (const auto &item : piece.also) {
        before.erase(item);
        items.erase(item);
    }
    before.erase(piece.item);
    items.erase(piece.item);
    // The same number of remaining items shows that no line appeared or went away.
    ASSERT_EQ(items.size(), before.size()) << result.out;
    for (const auto &entry : before) {
        // operator[] inserts an empty Line for an item missing from this run. Such an item then
        // fails here with its name.
        EXPECT_EQ(items[entry.first].level, entry.second.level) << entry.first;
        EXPECT_EQ(items[entry.first].text, entry.second.text) << entry.first;
    }
}

// A program taken out of PATH, and put back.
Piece program(const char *name, const char *level, const char *without, int status,
              std::vector<std::string> also = {}) {
    // The program is moved out of $D/bin, the only PATH folder. For example, program("vx_gpio",
    // "warn", "no blink at a factory reset", 0) moves it to $D/vx_gpio.off, expects the item
    // "program vx_gpio", and expects the text "not found in PATH: no blink at a factory reset".
    std::string file(name);
    return {name,
            {},
            {},
            "mv $D/bin/" + file + " $D/" + file + ".off",
            "mv $D/" + file + ".off $D/bin/" + file,
            "program " + file,
            level,
            std::string("not found in PATH: ") + without,
            status,
            also};
}

// Putting vwan back up is not enough, because its carrier comes up later. The loop polls every
// 0.05 s for at most 200 rounds, about 10 s, then exits 1 so that sh reports the failure.
const char kCarrierBack[] = "ip link set vwan up && i=0 && while [ \"$(cat "
                            "$D/sys/class/net/vwan/carrier 2>/dev/null)\" != 1 ]; do "
                            "i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05; done";

// Forty bytes is longer than the 31 the line reports, so the check reports "40 bytes: announced
// cut to 31".
const std::string kLongName(40, 'x');

// Each case takes one piece away from the full board. The cases' names must stay distinct once
// mapped by the generator below.
INSTANTIATE_TEST_SUITE_P(
    Board, PieceTaken,
    ::testing::Values(
        Piece{"shell writable by others",
              {},
              {"KEEPERD_SHELL=$D/sh"},
              "cp /bin/sh $D/sh && chmod 0757 $D/sh",
              "rm $D/sh",
              "shell",
              "fail",
              "$D/sh (group or others can write it): keeperd refuses to start",
              1,
              {"ps"}},
        Piece{"console in a folder others can write",
              {},
              {"KEEPERD_CONSOLE=$D/open/console"},
              "mkdir -m 0777 $D/open && touch $D/open/console",
              "rm -r $D/open",
              "KEEPERD_CONSOLE",
              "fail",
              "$D/open/console (its folder can be written by group or others): keeperd refuses "
              "to start",
              1},
        Piece{"output's folder",
              {},
              {"KEEPERD_OUTPUT=$D/gone/output"},
              "",
              "",
              "KEEPERD_OUTPUT",
              "fail",
              "$D/gone/output (missing): keeperd refuses to start",
              1},
        Piece{"pid file, a folder",
              {},
              {},
              "mkdir $D/run/keeperd.pid",
              "rmdir $D/run/keeperd.pid",
              "KEEPERD_PIDFILE",
              "fail",
              "$D/run/keeperd.pid (not a regular file): keeperd refuses to start",
              1},
        Piece{"status record in /tmp",
              {},
              {"KEEPERD_STATUS=/tmp/keeperd.status"},
              "",
              "",
              "KEEPERD_STATUS",
              "warn",
              "/tmp/keeperd.status (its folder can be written by group or others): no status "
              "record",
              0},
        // Refused, the working copy takes the whole store with it.
        Piece{"working copy's folder open to others",
              {},
              {},
              "chmod 0777 $D/store",
              "chmod 0755 $D/store",
              "NVRAM_FILE",
              "fail",
              "$D/store/nvram (its folder can be written by group or others): the factory "
              "reset is not saved",
              1,
              {"*"}},
        Piece{"committed copy on a tmpfs",
              {},
              {},
              "mount -t tmpfs tmpfs $D/flash",
              "umount $D/flash",
              "NVRAM_COMMIT_FILE",
              "warn",
              "$D/flash/nvram, not committed yet, on tmpfs: lost at every reboot",
              0},
        Piece{"committed copy on a read-only file system",
              {},
              {},
              "mount --bind $D/flash $D/flash && mount -o remount,bind,ro $D/flash",
              "umount $D/flash",
              "NVRAM_COMMIT_FILE",
              "fail",
              "$D/flash/nvram (a read-only file system): the factory reset is not saved",
              1},
        Piece{"committed copy broken",
              {},
              {},
              "mv $D/flash/nvram $D/flash/good && printf 'no records' >$D/flash/nvram",
              "mv $D/flash/good $D/flash/nvram",
              "NVRAM_COMMIT_FILE",
              "warn",
              "$D/flash/nvram, broken, on ",
              0},
        Piece{"committed copy's folder not made yet",
              {},
              {"NVRAM_COMMIT_FILE=$D/flash/new/nvram"},
              "",
              "",
              "NVRAM_COMMIT_FILE",
              "ok",
              "$D/flash/new/nvram, its folder made by a commit, on ",
              0},
        Piece{"vlan2ports",
              {"vlan2ports"},
              {},
              "",
              "",
              "vlan2ports",
              "fail",
              "\"\": no WAN port: the WAN link watcher and DNS refresh do nothing",
              1,
              {"port 4"}},
        Piece{"wan_proto",
              {"wan_proto"},
              {},
              "",
              "",
              "wan_proto",
              "warn",
              "unset: link changes run rc",
              0,
              {"wan0_proto"}},
        Piece{"wan0_proto",
              {"wan0_proto"},
              {},
              "",
              "",
              "wan0_proto",
              "warn",
              "unset: the WAN counts as connected while its link is up",
              0},
        Piece{"wan0_proto unlike wan_proto",
              {"wan0_proto=static"},
              {},
              "",
              "",
              "wan0_proto",
              "warn",
              "static, wan_proto dhcp: keep them equal",
              0},
        Piece{"wan0_ifname",
              {"wan0_ifname"},
              {},
              "",
              "",
              "wan0_ifname",
              "fail",
              "\"\", no such interface: the WAN is not set up",
              1},
        Piece{"DeviceURL",
              {"DeviceURL="},
              {},
              "",
              "",
              "DeviceURL",
              "warn",
              "empty: the announcers restart about every 12 s",
              0},
        Piece{"DeviceURL too long",
              {"DeviceURL=" + kLongName},
              {},
              "",
              "",
              "DeviceURL",
              "warn",
              "40 bytes: announced cut to 31",
              0},
        Piece{"WAN port's entry in KEEPERD_PORTS",
              {},
              {"KEEPERD_PORTS=3=vwan"},
              "",
              "",
              "port 4",
              "fail",
              "no interface in KEEPERD_PORTS: the WAN link is never read",
              1},
        Piece{"WAN port's interface",
              {},
              {"KEEPERD_PORTS=4=nosuch"},
              "",
              "",
              "port 4",
              "fail",
              "nosuch, $D/sys/class/net/nosuch/carrier (missing)",
              1},
        Piece{"WAN port's interface up",
              {},
              {},
              "ip link set vwan down",
              kCarrierBack,
              "port 4",
              "fail",
              "vwan, $D/sys/class/net/vwan/carrier (the interface is down)",
              1},
        Piece{"WAN port not a DSA conduit",
              {},
              {"KEEPERD_SYSFS_NET=$D/dsa-net"},
              "",
              "",
              "port 4",
              "fail",
              "vwan, a DSA conduit ($D/dsa-net/vwan/dsa): its carrier stays up whatever the WAN "
              "cable does",
              1},
        Piece{"br0's address",
              {},
              {},
              "ip addr flush dev br0",
              "ip addr add 192.168.1.1/24 dev br0",
              "br0",
              "warn",
              "no IPv4 address: the announcers are not started",
              0},
        Piece{"br0",
              {},
              {},
              "ip link del br0",
              "ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set "
              "br0 up",
              "br0",
              "warn",
              "missing: the announcers are not started",
              0},
        Piece{"LED's folder",
              {},
              {"KEEPERD_GPIO_LEDS=4=nosuch"},
              "",
              "",
              "LED of GPIO 4",
              "fail",
              "nosuch, $D/leds/nosuch/brightness (missing): the USB LED is not driven",
              1},
        Piece{"LED's brightness writable",
              {},
              {},
              "chmod 0444 $D/leds/usb/brightness",
              "chmod 0644 $D/leds/usb/brightness",
              "LED of GPIO 4",
              "fail",
              "usb, $D/leds/usb/brightness (not writable)",
              1},
        Piece{"LED's trigger",
              {},
              {},
              "mv $D/leds/usb/trigger $D/trigger.off",
              "mv $D/trigger.off $D/leds/usb/trigger",
              "LED of GPIO 4",
              "fail",
              "usb, $D/leds/usb/trigger (missing)",
              1},
        Piece{"LED, left to the kernel",
              {},
              {"KEEPERD_GPIO_LEDS=none"},
              "",
              "",
              "LED of GPIO 4",
              "ok",
              "none in KEEPERD_GPIO_LEDS: left to the kernel",
              0},
        Piece{"USB device list",
              {},
              {},
              "mv /proc/bus/usb/devices $D/devices.off",
              "mv $D/devices.off /proc/bus/usb/devices",
              "/proc/bus/usb/devices",
              "warn",
              "missing: no USB device is seen",
              0},
        program("vx_gpio", "warn", "no blink at a factory reset", 0),
        program("reboot", "fail", "a factory reset never reboots", 1),
        program("mdnspr", "fail", "no mDNS announcer", 1),
        Piece{"/bin/v-exo_nmbd.sh",
              {},
              {},
              "mv /bin/v-exo_nmbd.sh $D/nmbd.off",
              "mv $D/nmbd.off /bin/v-exo_nmbd.sh",
              "program /bin/v-exo_nmbd.sh",
              "fail",
              "not found: no NetBIOS name service",
              1},
        program("killall", "fail", "mdnspr and dnsmasq are never stopped", 1),
        program("ps", "fail", "the memory check never acts", 1, {"ps"}),
        program("grep", "fail", "no USB device is seen", 1),
        program("awk", "fail", "the memory check never acts", 1),
        program("cat", "fail", "no USB device is seen", 1),
        program("sleep", "fail", "dnsmasq starts before the old one ends", 1),
        program("ipv6cmd", "warn", "IPv6 is not told of WAN link changes", 0),
        Piece{"/usr/sbin/dnsmasq",
              {},
              {},
              "mv /usr/sbin/dnsmasq $D/dnsmasq.off",
              "mv $D/dnsmasq.off /usr/sbin/dnsmasq",
              "program /usr/sbin/dnsmasq",
              "fail",
              "not found: the DNS refresh leaves no dnsmasq",
              1},
        program("ifconfig", "warn", "a static WAN gets no address", 0),
        program("route", "warn", "a static WAN gets no route", 0),
        program("rc", "warn", "a PPP WAN is not connected", 0),
        Piece{"ifconfig of a static WAN",
              {"wan_proto=static", "wan0_proto=static"},
              {},
              "mv $D/bin/ifconfig $D/ifconfig.off",
              "mv $D/ifconfig.off $D/bin/ifconfig",
              "program ifconfig",
              "fail",
              "not found in PATH: a static WAN gets no address",
              1,
              {"wan_proto", "wan0_proto"}},
        Piece{"rc of a PPP WAN",
              {"wan_proto=pppoe", "wan0_proto=pppoe"},
              {},
              "mv $D/bin/rc $D/rc.off",
              "mv $D/rc.off $D/bin/rc",
              "program rc",
              "fail",
              "not found in PATH: a PPP WAN is not connected",
              1,
              {"wan_proto", "wan0_proto", "wan0_ifname"}},
        Piece{"program of root's",
              {},
              {},
              "chown nobody $D/bin/mdnspr",
              "chown root $D/bin/mdnspr",
              "program mdnspr",
              "fail",
              "not found in PATH: no mDNS announcer",
              1},
        Piece{"ps of BusyBox without CONFIG_DESKTOP",
              {},
              {},
              "cp $D/bin/ps $D/ps.good && cp $D/ps-desktop $D/bin/ps",
              "cp $D/ps.good $D/bin/ps",
              "ps",
              "fail",
              "PID USER TIME COMMAND (BusyBox's with CONFIG_DESKTOP): its third column is no "
              "memory size: the memory check never acts",
              1},
        Piece{"ps of BusyBox, not of procps",
              {},
              {},
              "cp $D/bin/ps $D/ps.good && cp $D/ps-procps $D/bin/ps",
              "cp $D/ps.good $D/bin/ps",
              "ps",
              "fail",
              "PID TTY TIME CMD (procps's): its third column is no memory size",
              1},
        Piece{"/tmp/ppp",
              {},
              {},
              "rmdir /tmp/ppp",
              "mkdir -m 0755 /tmp/ppp",
              "/tmp/ppp",
              "warn",
              "missing: another user could make it",
              0},
        Piece{"/tmp/ppp closed to others",
              {},
              {},
              "chmod 0777 /tmp/ppp",
              "chmod 0755 /tmp/ppp",
              "/tmp/ppp",
              "fail",
              "others can write it: PPP link files count as not there",
              1},
        Piece{"/tmp/resolv.conf",
              {},
              {},
              "mv /tmp/resolv.conf $D/resolv.off",
              "mv $D/resolv.off /tmp/resolv.conf",
              "/tmp/resolv.conf",
              "warn",
              "missing: a restarted dnsmasq has no upstream servers",
              0}),
    [](const ::testing::TestParamInfo<Piece> &info) {
        // Every character that is not a letter or digit becomes "_". For example, "pid file, a
        // folder" becomes "pid_file__a_folder", and "/tmp/ppp" becomes "_tmp_ppp".
        std::string name;
        for (const char *c = info.param.name; *c; ++c)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// Usage errors and a keeperd-check that isn't there need no board.
TEST(CheckUsage, AnArgumentAfterCheckIsAUsageError) {
    // An extra argument gives exit status 2 with the usage on standard error only. Nothing is
    // checked, and nothing is printed on standard output.
    support::RunResult result = support::run({KEEPERD_BINARY, "--check", "now"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "usage: keeperd --check\n");
    // The checker run directly refuses an argument with the same usage text.
    result = support::run({KEEPERD_CHECK_BINARY, "now"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "usage: keeperd --check\n");
}

// keeperd --check runs the keeperd-check beside it, whatever PATH says.
TEST(CheckUsage, WithoutKeeperdCheckBesideItItFails) {
    // The copy is alone in a fresh folder, with no keeperd-check beside it.
    support::TempDir dir;
    ASSERT_EQ(
        support::run({"cp", KEEPERD_BINARY, dir / "keeperd"}, support::Child::Program::kSystem)
            .status,
        0);
    std::string path = getenv("PATH");
    // The checker's own folder is put first in PATH. For example, "/build/keeperd-check" puts
    // "/build" first, so a lookup through PATH would find it, and the failure shows that keeperd
    // looks only beside itself.
    setenv(
        "PATH",
        (std::string(KEEPERD_CHECK_BINARY).substr(0, std::string(KEEPERD_CHECK_BINARY).rfind('/')) +
         ":" + path)
            .c_str(),
        1);
    support::RunResult result = support::run({dir / "keeperd", "--check"});
    // PATH is restored before the expectations, so a failing one cannot leave it changed for later
    // tests.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The missing checker is reported on standard error with the system's error text. Nothing is
    // written on standard output.
    EXPECT_EQ(result.err, "keeperd: keeperd-check: No such file or directory\n");
}

} // namespace
