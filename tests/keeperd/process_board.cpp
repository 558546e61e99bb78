// SPDX-License-Identifier: MIT
// What a board lacks is said once when it starts to fail and once when it
// is there again, never every cycle: the real daemon on a board of files in
// the test's folder, one missing piece a row.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"

using namespace support;

namespace {

// A board in a folder: the WAN port's carrier, an LED, a store, stand-ins
// for the programs on PATH, and a `cat` that counts the cycles (each reads
// the USB device list once).
class Board : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *sub : {"/bin", "/net", "/net/wan", "/leds", "/leds/usb", "/run"})
            ASSERT_EQ(mkdir((dir.path() + sub).c_str(), 0755), 0);
        write_file(dir / "net/wan/carrier", "1\n");
        write_script(dir / "bin/cat", "echo cycle >> '" + (dir / "cycles") +
                                          "'\nexec /bin/cat \"$@\" 2>/dev/null\n");
        for (const char *program : {"rc", "ipv6cmd"})
            write_script(dir / ("bin/" + std::string(program)), "exit 0\n");
    }

    std::vector<std::string> env() const {
        return {"PATH=" + (dir / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
                "NVRAM_FILE=" + (dir / "nvram"),
                "NVRAM_COMMIT_FILE=" + (dir / "nvram.commit"),
                "KEEPERD_PORTS=4=wan",
                "KEEPERD_SYSFS_NET=" + (dir / "net"),
                "KEEPERD_GPIO_LEDS=4=usb",
                "KEEPERD_LED_DIR=" + (dir / "leds"),
                "KEEPERD_CONSOLE=" + (dir / "console"),
                "KEEPERD_STATUS=" + (dir / "run/status")};
    }

    void nvram(const std::string &setting) {
        Child set = Child::start({NVRAM_BINARY, "set", setting}, env(), dir / "nvram-output");
        ASSERT_EQ(set.wait(), 0) << read_file(dir / "nvram-output");
    }

    int cycles() const { return count_lines(read_file(dir / "cycles"), "cycle"); }

    // Waits until `n` more cycles have run.
    bool cycles_pass(int n) {
        int until = cycles() + n;
        return eventually([&] { return cycles() >= until; });
    }

    // The carrier changes as sysfs changes it: whole, never empty between.
    void carrier(const char *state) {
        write_file(dir / "net/wan/carrier.new", state);
        ASSERT_EQ(rename((dir / "net/wan/carrier.new").c_str(), (dir / "net/wan/carrier").c_str()),
                  0);
    }

    // keeperd's lines about the board, without those on the USB files that
    // the machine's own kernel lacks.
    std::string said() const {
        std::string lines;
        std::stringstream in(without_host_usb_lines(read_file(dir / "output")));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("keeperd: ", 0) == 0)
                lines += line + "\n";
        return lines;
    }

    TempDir dir;
};

struct Piece {
    const char *name;
    std::vector<std::string> settings; // nvram
    // Takes the piece away before the start, and gives it back.
    std::function<void(const TempDir &)> remove, restore;
    // Something that makes keeperd use the piece again (a link change).
    bool flip_link;
    std::string missing, back; // the two lines, with @ for the test's folder
};

void remove_file(const std::string &path) {
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
}

const Piece kPieces[] = {
    {"ConsoleProgram",
     {"vlan2ports=4"},
     [](const TempDir &d) { remove_file(d / "bin/rc"); },
     [](const TempDir &d) { write_script(d / "bin/rc", "exit 0\n"); },
     true,
     "keeperd: rc: not found in PATH (@/bin:/usr/sbin:/usr/bin:/sbin:/bin): not run",
     "keeperd: rc: found again"},
    {"ShellProgram",
     {"vlan2ports=4", "wan_proto=dhcp"},
     [](const TempDir &d) { remove_file(d / "bin/ipv6cmd"); },
     [](const TempDir &d) { write_script(d / "bin/ipv6cmd", "exit 0\n"); },
     true,
     "keeperd: ipv6cmd: not found in PATH (@/bin:/usr/sbin:/usr/bin:/sbin:/bin): not run",
     "keeperd: ipv6cmd: found again"},
    {"LedFolder",
     {},
     [](const TempDir &d) {
         ASSERT_EQ(rename((d / "leds/usb").c_str(), (d / "leds/green:usb").c_str()), 0);
     },
     [](const TempDir &d) {
         ASSERT_EQ(rename((d / "leds/green:usb").c_str(), (d / "leds/usb").c_str()), 0);
     },
     false,
     "keeperd: GPIO 4 (LED usb): @/leds/usb/brightness: No such file or directory: the LED is "
     "not driven",
     "keeperd: GPIO 4 (LED usb): written again"},
    {"WanInterface",
     {"vlan2ports=4"},
     [](const TempDir &d) {
         remove_file(d / "net/wan/carrier");
         ASSERT_EQ(rmdir((d / "net/wan").c_str()), 0);
     },
     [](const TempDir &d) {
         ASSERT_EQ(mkdir((d / "net/wan").c_str(), 0755), 0);
         write_file(d / "net/wan/carrier", "1\n");
     },
     false,
     "keeperd: port 4: no interface wan (@/net/wan/carrier can't be read): its link is unknown",
     "keeperd: port 4: wan's link can be read again"},
};

class MissingPiece : public Board, public ::testing::WithParamInterface<Piece> {};

std::string in(const TempDir &d, std::string line) {
    for (size_t at; (at = line.find('@')) != std::string::npos;)
        line.replace(at, 1, d.path());
    return line;
}

TEST_P(MissingPiece, IsSaidOnceAndOnceAgainWhenItIsBack) {
    const Piece &p = GetParam();
    for (const std::string &s : p.settings)
        nvram(s);
    p.remove(dir);
    Child daemon = Child::start({KEEPERD_BINARY, "0"}, env(), dir / "output");
    ASSERT_TRUE(cycles_pass(3)) << read_file(dir / "output");
    // Each flip of the link runs the program again; the line stays one.
    for (const char *state : {"0\n", "1\n", "0\n"}) {
        if (!p.flip_link)
            break;
        carrier(state);
        ASSERT_TRUE(cycles_pass(3)) << read_file(dir / "output");
    }
    EXPECT_EQ(said(), in(dir, p.missing) + "\n");

    p.restore(dir);
    if (p.flip_link)
        carrier("1\n");
    ASSERT_TRUE(cycles_pass(3)) << read_file(dir / "output");
    if (p.flip_link) {
        carrier("0\n");
        ASSERT_TRUE(cycles_pass(3)) << read_file(dir / "output");
    }
    EXPECT_EQ(said(), in(dir, p.missing) + "\n" + p.back + "\n");
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Pieces, MissingPiece, ::testing::ValuesIn(kPieces),
                         [](const auto &info) { return std::string(info.param.name); });

// The LED's key in the status record says what reached the LED: nothing,
// while its folder is missing.
TEST_F(Board, LedKeySaysWhenTheLedWasNotSet) {
    ASSERT_EQ(rename((dir / "leds/usb").c_str(), (dir / "leds/green:usb").c_str()), 0);
    Child daemon = Child::start({KEEPERD_BINARY, "0"}, env(), dir / "output");
    ASSERT_TRUE(cycles_pass(2)) << read_file(dir / "output");
    EXPECT_NE(
        read_file(dir / "run/status").find("usb_led=steady high (no device): GPIO 4 not set @"),
        std::string::npos)
        << read_file(dir / "run/status");
    ASSERT_EQ(rename((dir / "leds/green:usb").c_str(), (dir / "leds/usb").c_str()), 0);
    ASSERT_TRUE(eventually([&] {
        return read_file(dir / "run/status").find("usb_led=steady high (no device) @") !=
               std::string::npos;
    })) << read_file(dir / "run/status");
    // Each cycle writes it again (truncated, then the level): a read can
    // fall in between.
    EXPECT_TRUE(eventually([&] { return read_file(dir / "leds/usb/brightness") == "255"; }))
        << read_file(dir / "leds/usb/brightness");
}

} // namespace
