// SPDX-License-Identifier: MIT
// The real daemon with KEEPERD_STATUS: the record in a folder of its own,
// replaced whole while the WAN link flips under it, and places that can't
// be trusted, refused with one line while the housekeeping goes on.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"

namespace {

using namespace support;

// The keys a whole record holds, in order, each followed by a blank as keys() builds them; a
// missing, extra or reordered key, or a cut line that shows as "?", makes the comparison fail.
const std::string kKeys = "interval reset announce wan_link wan_link_changes dhcp_signal usb_led "
                          "dns_count dns_wan dns_restart ";

// The keys of a record's lines, each followed by a blank; a line that isn't
// KEY=VALUE @CYCLE shows as "?".
std::string keys(const std::string &text) {
    // Walks the text one line at a time, adding one key or "?" per line to this result.
    std::string found;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line with no line end moves the position to the end, so the loop stops after it.
        at = end == std::string::npos ? text.size() : end + 1;
        size_t eq = line.find('=');
        size_t stamp = line.rfind(" @");
        // A line counts only if it ended in a line end and has a stamp after its '='. For
        // "wan_link=up @1\n", eq is 8 and the stamp is at 11, and "1" is all digits, so the key is
        // wan_link; the same text without its line end shows "?".
        bool whole = end != std::string::npos && eq != std::string::npos &&
                     stamp != std::string::npos && stamp > eq &&
                     line.find_first_not_of("0123456789", stamp + 2) == std::string::npos;
        found += (whole ? line.substr(0, eq) : "?") + " ";
    }
    return found;
}

class StatusProcess : public ::testing::Test {
  protected:
    // Every fixture starts with the WAN carrier up and the store already holding vlan2ports=4, so
    // the first cycle reads the link as up.
    void SetUp() override {
        // The link flips run rc connect and rc disconnect.
        write_script(dir / "rc", "exit 0\n");
        write_script(dir / "cat",
                     "echo cycle >> '" + cycles + "'\nexec /bin/cat \"$@\" 2>/dev/null\n");
        ASSERT_EQ(mkdir((dir / "net").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "net/wan").c_str(), 0755), 0);
        write_file(dir / "net/wan/carrier", "1\n");
        ASSERT_EQ(mkdir((dir / "gpio4").c_str(), 0755), 0);
        // Runs the nvram tool with the same sandbox as the daemon, so it writes the store the
        // daemon will read; its output lands in the daemon's output file, which shows it when it
        // fails.
        Child nvram = Child::start({NVRAM_BINARY, "set", "vlan2ports=4"}, sandbox(), output);
        ASSERT_EQ(nvram.wait(), 0) << read_file(output);
    }

    std::vector<std::string> sandbox() const {
        return {"PATH=" + dir.path() + ":" + getenv("PATH"),   "NVRAM_FILE=" + (dir / "nvram"),
                "NVRAM_COMMIT_FILE=" + (dir / "nvram.commit"), "KEEPERD_LED_DIR=" + dir.path(),
                "KEEPERD_CONSOLE=" + (dir / "console"),        "KEEPERD_PORTS=4=wan",
                "KEEPERD_SYSFS_NET=" + (dir / "net")};
    }

    // Interval 0 runs the cycles back to back, so each flip of the link shows in the record soon
    // after it.
    Child start(const std::string &record) {
        std::vector<std::string> env = sandbox();
        env.push_back("KEEPERD_STATUS=" + record);
        return Child::start({KEEPERD_BINARY, "0"}, env, output);
    }

    int cycle_count() const { return count_lines(read_file(cycles), "cycle"); }

    TempDir dir;
    std::string cycles = dir / "cycles";
    std::string output = dir / "output";
};

TEST_F(StatusProcess, RecordIsReplacedWhole) {
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    const std::string record = dir / "run/keeperd.status";
    Child daemon = start(record);
    // Waits for the first cycle's reading, stamped @1, before flipping anything.
    ASSERT_TRUE(eventually([&] {
        return read_file(record).find("wan_link=up @1\n") != std::string::npos;
    })) << read_file(output)
        << read_file(record);
    // Position 0 means the interval line is the first line of the record.
    EXPECT_EQ(read_file(record).find("interval=0 @0\n"), 0u) << read_file(record);

    // Each flip of the link is a change and a new record; a reader finds
    // one whole record or the next, never a part of one.
    for (int flip = 1; flip <= 20; ++flip) {
        // The link starts up, so odd flips take it down and even ones up; after 20 flips it is up
        // again and has changed 20 times.
        const bool up = flip % 2 == 0;
        // Replaced whole, as sysfs shows it: never empty in between.
        write_file(dir / "net/wan/carrier.new", up ? "1\n" : "0\n");
        // rename replaces the carrier file in one step, so the daemon never reads it half written.
        ASSERT_EQ(rename((dir / "net/wan/carrier.new").c_str(), (dir / "net/wan/carrier").c_str()),
                  0);
        const std::string shows = std::string("wan_link=") + (up ? "up" : "down") + " @";
        bool seen = false;
        // Up to 10000 reads, each followed by 1 ms of sleep. Every read, including the ones taken
        // while the daemon rewrites the record, must show all the keys whole.
        for (int read = 0; read < 10000 && !seen; ++read) {
            std::string text = read_file(record);
            ASSERT_EQ(keys(text), kKeys) << text;
            seen = text.find(shows) != std::string::npos;
            usleep(1000);
        }
        ASSERT_TRUE(seen) << "flip " << flip << ": " << read_file(record);
    }
    EXPECT_NE(read_file(record).find("wan_link_changes=20 @"), std::string::npos)
        << read_file(record);
    EXPECT_TRUE(daemon.running());
    struct stat st;
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Once the record is in place, no file with the .tmp name may remain beside it.
    EXPECT_EQ(access((record + ".tmp").c_str(), F_OK), -1);
    EXPECT_EQ(without_host_usb_lines(read_file(output)).find("keeperd:"), std::string::npos)
        << read_file(output);
}

struct Refused {
    const char *name;
    bool needs_root;
    // Makes the place in `dir`; gives the record's path.
    std::function<std::string(const TempDir &dir)> make;
    const char *reason;
};

// mkdir's mode is cut by the umask, so chmod afterwards sets the exact bits, such as 0775 or the
// sticky 01777.
void make_folder(const std::string &path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// -h changes the owner of a link itself, not the file it points to.
void give_to_nobody(const std::string &path) {
    RunResult r = run({"chown", "-h", "nobody:nogroup", path}, Child::Program::kSystem);
    ASSERT_EQ(r.status, 0) << r.err;
}

const Refused kRefused[] = {
    {"FolderOthersCanWrite", false,
     [](const TempDir &d) {
         make_folder(d / "open", 0777);
         return d / "open/status";
     },
     "its folder can be written by group or others"},
    {"FolderGroupCanWrite", false,
     [](const TempDir &d) {
         make_folder(d / "group", 0775);
         return d / "group/status";
     },
     "its folder can be written by group or others"},
    // Sticky, as /tmp: others can't take our file away, but can plant the
    // name before we make it.
    {"StickyFolderLikeTmp", false,
     [](const TempDir &d) {
         make_folder(d / "sticky", 01777);
         return d / "sticky/status";
     },
     "its folder can be written by group or others"},
    {"FolderOfAnotherUser", true,
     [](const TempDir &d) {
         make_folder(d / "theirs", 0755);
         give_to_nobody(d / "theirs");
         return d / "theirs/status";
     },
     "owned by another user"},
    {"FileOfAnotherUser", true,
     [](const TempDir &d) {
         write_file(d / "status", "planted\n");
         give_to_nobody(d / "status");
         return d / "status";
     },
     "owned by another user"},
    {"LinkOfAnotherUser", true,
     [](const TempDir &d) {
         // The link's target is a file the daemon must not overwrite; only the link's owner is
         // changed.
         EXPECT_EQ(symlink("/etc/passwd", (d / "status").c_str()), 0);
         give_to_nobody(d / "status");
         return d / "status";
     },
     "owned by another user"},
    {"FifoAtThePath", false,
     [](const TempDir &d) {
         EXPECT_EQ(mkfifo((d / "status").c_str(), 0600), 0);
         return d / "status";
     },
     "not a regular file"},
    {"FolderAtThePath", false,
     [](const TempDir &d) {
         make_folder(d / "status", 0700);
         return d / "status";
     },
     "a folder"},
    {"MissingFolder", false, [](const TempDir &d) { return d / "none/status"; },
     "No such file or directory"},
};

class RefusedPlace : public StatusProcess, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedPlace, IsSaidInOneLineAndTheCyclesGoOn) {
    const Refused &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    TempDir places;
    // A separate folder from the fixture's, so the listings compare only the place made for this
    // case.
    const std::string record = c.make(places);
    // Records names, modes, owners and sizes of everything under the place, to compare after the
    // daemon has run.
    std::string before = run({"ls", "-lRA", places.path()}, Child::Program::kSystem).out;

    Child daemon = start(record);
    // Five cycles show that the refusal stops only the record and not the housekeeping.
    ASSERT_TRUE(eventually([&] { return cycle_count() >= 5; })) << read_file(output);
    EXPECT_TRUE(daemon.running());
    const std::string line =
        "keeperd: KEEPERD_STATUS=" + record + " refused (" + c.reason + "): no status record";
    // Exactly one line in all, not one per cycle.
    EXPECT_EQ(without_host_usb_lines(read_file(output)), line + "\n");
    // Nothing was made, changed or removed there.
    EXPECT_EQ(run({"ls", "-lRA", places.path()}, Child::Program::kSystem).out, before);
}

INSTANTIATE_TEST_SUITE_P(Places, RefusedPlace, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
