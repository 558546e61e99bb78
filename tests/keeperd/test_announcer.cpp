// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checks.h"
#include "scripted.h"

extern char **environ;

namespace {

const char kPs[] = "ps | grep ' mdnspr ' | grep -v grep | awk '{print $3}'";
constexpr int64_t kT0 = 1700000000;

// What a (re)start of the services does, in order.
Trace start(const std::string &address, const std::string &quoted, bool kills_first) {
    std::string line = "mdnspr " + address + " '" + quoted + "' '" + quoted + "' _http._tcp. 80 &";
    Trace t{"print:br0 ip is " + address + "\n"};
    if (kills_first)
        t.push_back("sh:killall mdnspr");
    t.push_back("print:" + line + "\n");
    t.push_back("sh:" + line);
    t.push_back("sh:/bin/v-exo_nmbd.sh");
    return t;
}

Trace operator+(Trace a, const Trace &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class AnnouncerTest : public Scripted {
  protected:
    void SetUp() override {
        Scripted::SetUp();
        w.interfaces["br0"].ipv4 = "192.168.1.1";
        w.nvram["DeviceURL"] = "Bob's";
    }

    // One call of the check at the given time; gives what it did.
    Trace call_at(int64_t when) {
        w.trace.clear();
        w.clock = when;
        check_mdnspr_nmbd();
        return w.trace;
    }

    const Trace first_start = start("192.168.1.1", "Bob'\\''s", false);
    const Trace restart = start("192.168.1.1", "Bob'\\''s", true);
};

TEST_F(AnnouncerTest, FirstCallChecksMemoryAndStartsWithoutKilling) {
    EXPECT_EQ(call_at(kT0), Trace{"pipe:" + std::string(kPs)} + first_start);
    EXPECT_EQ(w.ioctls, Trace{"SIOCGIFADDR br0"});
    EXPECT_STREQ(hostname, "Bob's");
    EXPECT_EQ(last_check_time, kT0);
    EXPECT_EQ(last_mem_check_time, kT0);
    // Nothing changed: the next acting call starts nothing.
    EXPECT_EQ(call_at(kT0 + 11), Trace{});
    EXPECT_EQ(last_check_time, kT0 + 11);
}

TEST_F(AnnouncerTest, ActsOnlyMoreThanTenSecondsAfterItLastActed) {
    call_at(kT0);
    w.nvram["DeviceURL"] = "Alice";
    EXPECT_EQ(call_at(kT0 + 10), Trace{});
    EXPECT_EQ(last_check_time, kT0);
    EXPECT_EQ(call_at(kT0 + 11), start("192.168.1.1", "Alice", true));
    EXPECT_EQ(last_check_time, kT0 + 11);
}

TEST_F(AnnouncerTest, MemoryIsCheckedOnceAnHour) {
    const std::string pipe = "pipe:" + std::string(kPs);
    call_at(kT0);
    EXPECT_EQ(call_at(kT0 + 3589), Trace{}) << "acts, but 3589 s is less than an hour";
    EXPECT_EQ(call_at(kT0 + 3600), Trace{pipe});
    EXPECT_EQ(last_mem_check_time, kT0 + 3600);
}

// The periods run on the steady clock, which counts from boot and never goes
// back (setting the wall clock moves nothing here; the process tests step it
// under a real daemon). The first call acts and checks the memory however
// soon after boot it comes; later ones follow the differences.
TEST_F(AnnouncerTest, PeriodsFollowTheSteadyClockFromBoot) {
    const std::string pipe = "pipe:" + std::string(kPs);
    struct Step {
        int64_t when;
        bool acts;
        bool checks_memory;
    };
    const Step steps[] = {
        {5, true, true}, // 5 s after boot
        {15, false, false},
        {16, true, false},
        {3604, true, false}, // 3599 s after the memory check
        {3605, false, false},
        {3616, true, true},
        {3616 + 3600 + 5, true, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.when) + " s");
        int64_t before = last_check_time;
        Trace t = call_at(step.when);
        EXPECT_EQ(last_check_time, step.acts ? step.when : before);
        bool checked = !t.empty() && t.front() == pipe;
        EXPECT_EQ(checked, step.checks_memory);
    }
}

// The stamps are 64 bits wide on every target: a count past 2^31 seconds
// (as a 32-bit time gets in 2038) neither wraps nor stops the check.
TEST_F(AnnouncerTest, KeepsWorkingAcross2038) {
    const std::string pipe = "pipe:" + std::string(kPs);
    const int64_t bases[] = {INT32_MAX - 4, int64_t{INT32_MAX} + 1, int64_t{UINT32_MAX} - 4,
                             4102444800 /* 2100 */};
    for (int64_t base : bases) {
        SCOPED_TRACE("from " + std::to_string(base));
        SetUp();
        EXPECT_EQ(call_at(base), Trace{pipe} + first_start);
        w.nvram["DeviceURL"] = "Alice";
        EXPECT_EQ(call_at(base + 10), Trace{});
        EXPECT_EQ(call_at(base + 11), start("192.168.1.1", "Alice", true));
        EXPECT_EQ(last_check_time, base + 11);
        EXPECT_EQ(call_at(base + 3600), Trace{pipe});
        EXPECT_EQ(last_mem_check_time, base + 3600);
    }
}

TEST_F(AnnouncerTest, GrowthKillRestartsEverythingInOrder) {
    const std::string pipe = "pipe:" + std::string(kPs);
    call_at(kT0);
    w.pipelines[kPs] = "4000\n";
    EXPECT_EQ(call_at(kT0 + 3600), Trace{pipe});
    w.pipelines[kPs] = "4050\n";
    EXPECT_EQ(call_at(kT0 + 7200), (Trace{pipe, "sh:killall mdnspr"} + restart));
}

struct HourCase {
    const char *name;
    // ps output at each hourly check; null: the pipeline can't be started.
    std::vector<const char *> figures;
    // Indexes of the checks that kill mdnspr for its growth.
    std::vector<size_t> kills;
};

void PrintTo(const HourCase &c, std::ostream *os) {
    *os << c.name;
}

class MemoryGrowthTest : public AnnouncerTest, public ::testing::WithParamInterface<HourCase> {};

TEST_P(MemoryGrowthTest, KillsOnGrowthOf50OverTheBaseline) {
    const HourCase &c = GetParam();
    const std::string pipe = "pipe:" + std::string(kPs);
    call_at(kT0); // starts the services; no mdnspr runs yet
    for (size_t i = 0; i < c.figures.size(); ++i) {
        SCOPED_TRACE("hour " + std::to_string(i + 1));
        if (c.figures[i])
            w.pipelines[kPs] = std::string(c.figures[i]);
        else
            w.pipelines[kPs] = std::nullopt;
        bool kills = std::find(c.kills.begin(), c.kills.end(), i) != c.kills.end();
        Trace expected = kills ? Trace{pipe, "sh:killall mdnspr"} + restart : Trace{pipe};
        EXPECT_EQ(call_at(kT0 + 3600 * static_cast<int64_t>(i + 1)), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryGrowthTest,
    ::testing::Values(
        // After a kill the next figure is the new baseline.
        HourCase{
            "FourDigits", {"4000\n", "4049\n", "4050\n", "4100\n", "4149\n", "4150\n"}, {2, 5}},
        HourCase{"BaselineIsTheFirstFigureNotTheLastHour",
                 {"4000\n", "4030\n", "4049\n", "4050\n"},
                 {3}},
        // Read with its line end, a shorter figure is not all digits.
        HourCase{"ThreeDigitsClearTheBaseline",
                 {"980\n", "990\n", "1500\n", "980\n", "1550\n", "1600\n"},
                 {5}},
        // Only the first 4 characters count: 1200 and 1250.
        HourCase{"MoreThanFourDigitsAreCut", {"12000\n", "12499\n", "12500\n"}, {2}},
        HourCase{"FigureWithoutLineEnd", {"4000", "4050"}, {1}},
        HourCase{"PipelineThatCannotStartClears", {"4000\n", nullptr, "4050\n", "4100\n"}, {3}},
        HourCase{"NoOutputClears", {"4000\n", "", "4050\n", "4099\n", "4100\n"}, {4}},
        HourCase{"SmallerFigureKeepsTheBaseline", {"4000\n", "3000\n", "4050\n"}, {2}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AnnouncerTest, StartForAChangeKeepsTheBaseline) {
    const std::string pipe = "pipe:" + std::string(kPs);
    call_at(kT0);
    w.pipelines[kPs] = "4000\n";
    call_at(kT0 + 3600);
    w.nvram["DeviceURL"] = "Alice";
    EXPECT_EQ(call_at(kT0 + 3611), start("192.168.1.1", "Alice", true));
    w.pipelines[kPs] = "4050\n";
    EXPECT_EQ(call_at(kT0 + 7200),
              (Trace{pipe, "sh:killall mdnspr"} + start("192.168.1.1", "Alice", true)));
}

TEST_F(AnnouncerTest, EmptyNameStartsOnEveryActingCall) {
    for (bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "absent" : "empty");
        SetUp();
        if (absent)
            w.nvram.erase("DeviceURL");
        else
            w.nvram["DeviceURL"] = "";
        call_at(kT0);
        EXPECT_EQ(call_at(kT0 + 11), start("192.168.1.1", "", true));
        EXPECT_EQ(call_at(kT0 + 22), start("192.168.1.1", "", true));
        EXPECT_EQ(call_at(kT0 + 32), Trace{});
    }
}

TEST_F(AnnouncerTest, AddressFromZeroStartsAgainWithoutKilling) {
    w.interfaces["br0"].ipv4 = "0.0.0.0";
    EXPECT_EQ(call_at(kT0),
              Trace{"pipe:" + std::string(kPs)} + start("0.0.0.0", "Bob'\\''s", false));
    EXPECT_EQ(call_at(kT0 + 11), Trace{});
    w.interfaces["br0"].ipv4 = "192.168.1.1";
    EXPECT_EQ(call_at(kT0 + 22), first_start);
    w.interfaces["br0"].ipv4 = "10.0.0.1";
    EXPECT_EQ(call_at(kT0 + 33), start("10.0.0.1", "Bob'\\''s", true));
}

// Without br0's address nothing starts and nothing is forgotten: the next
// acting call that reads an address starts what is due.
TEST_F(AnnouncerTest, UnreadableAddressStartsNothing) {
    const std::string pipe = "pipe:" + std::string(kPs);
    for (bool socket_fails : {true, false}) {
        SCOPED_TRACE(socket_fails ? "no socket" : "no address");
        SetUp();
        w.socket_fails = socket_fails;
        w.interfaces["br0"].ipv4.reset();
        EXPECT_EQ(call_at(kT0), Trace{pipe});
        EXPECT_EQ(last_check_time, kT0);
        w.socket_fails = false;
        w.interfaces["br0"].ipv4 = "192.168.1.1";
        EXPECT_EQ(call_at(kT0 + 11), first_start);
    }
}

TEST_F(AnnouncerTest, GrowthKillWhileAddressUnreadableStartsLater) {
    const std::string pipe = "pipe:" + std::string(kPs);
    call_at(kT0);
    w.pipelines[kPs] = "4000\n";
    call_at(kT0 + 3600);
    w.pipelines[kPs] = "4050\n";
    w.interfaces["br0"].ipv4.reset();
    EXPECT_EQ(call_at(kT0 + 7200), (Trace{pipe, "sh:killall mdnspr"}));
    w.interfaces["br0"].ipv4 = "192.168.1.1";
    EXPECT_EQ(call_at(kT0 + 7211), restart);
}

struct LongName {
    const char *name;
    std::string device_url;
    std::string announced;
};

void PrintTo(const LongName &c, std::ostream *os) {
    *os << c.name;
}

class LongNameTest : public AnnouncerTest, public ::testing::WithParamInterface<LongName> {};

// Names are cut to the 31 bytes that hostname holds, never inside a UTF-8
// character.
TEST_P(LongNameTest, CutAtACharacterBoundary) {
    const LongName &c = GetParam();
    w.nvram["DeviceURL"] = c.device_url;
    EXPECT_EQ(call_at(kT0),
              Trace{"pipe:" + std::string(kPs)} + start("192.168.1.1", c.announced, false));
    EXPECT_EQ(std::string(hostname), c.announced);
    EXPECT_EQ(call_at(kT0 + 11), Trace{}) << "the same long name is no change";
}

const std::string k28(28, 'n');
INSTANTIATE_TEST_SUITE_P(
    Cases, LongNameTest,
    ::testing::Values(LongName{"ThirtyOneFits", k28 + "abc", k28 + "abc"},
                      LongName{"ThirtyTwoAscii", k28 + "abcd", k28 + "abc"},
                      LongName{"TwoByteAcrossTheEnd", k28 + "ab\u00e9", k28 + "ab"},
                      LongName{"TwoByteEndsAtTheEnd", k28 + "a\u00e9z", k28 + "a\u00e9"},
                      LongName{"ThreeByteAcrossTheEnd", k28 + "a\u20ac", k28 + "a"},
                      LongName{"FourByteAcrossTheEnd", k28 + "\U0001F600", k28}),
    [](const auto &info) { return std::string(info.param.name); });

// Runs `script` with a shell (argv prefix `shell`) and gives what it wrote to
// standard output once every process holding that output has ended.
std::string run_shell(const std::vector<std::string> &shell, const std::string &script) {
    std::vector<char *> argv;
    for (const std::string &arg : shell)
        argv.push_back(const_cast<char *>(arg.c_str()));
    std::string dash_c = "-c";
    argv.push_back(dash_c.data());
    argv.push_back(const_cast<char *>(script.c_str()));
    argv.push_back(nullptr);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return "pipe2 failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(ends[0]);
    if (rc != 0)
        return "spawn failed";
    int status;
    waitpid(pid, &status, 0);
    return out;
}

// A directory with a stand-in mdnspr that writes its arguments, each ended by
// a NUL byte, to standard output.
class FakeMdnspr {
  public:
    FakeMdnspr() {
        char tmpl[] = "/tmp/keeperd-mdnspr-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ / "mdnspr") << "#!/bin/sh\nprintf '%s\\0' \"$@\"\n";
        std::filesystem::permissions(dir_ / "mdnspr", std::filesystem::perms::owner_all);
    }
    ~FakeMdnspr() { std::filesystem::remove_all(dir_); }

    // Runs the command line in the directory with mdnspr first in PATH.
    std::string run(const std::vector<std::string> &shell, const std::string &line) {
        std::filesystem::remove(dir_ / "pwned");
        return run_shell(shell, "cd " + dir_.string() + " || exit 1\nPATH=" + dir_.string() +
                                    ":$PATH\n" + line);
    }
    bool pwned() const { return std::filesystem::exists(dir_ / "pwned"); }

  private:
    std::filesystem::path dir_;
};

std::string nul_joined(const std::vector<std::string> &args) {
    std::string out;
    for (const std::string &a : args)
        out += a + '\0';
    return out;
}

const std::vector<std::vector<std::string>> kShells = {{"/bin/sh"}, {"busybox", "sh"}};

TEST(FakeMdnsprHarness, CatchesACommandThatRunsTheName) {
    FakeMdnspr fake;
    for (const auto &shell : kShells) {
        SCOPED_TRACE(shell.back());
        std::string out = fake.run(shell, "mdnspr 1.2.3.4 \"x$(touch pwned)\" &");
        EXPECT_TRUE(fake.pwned());
        EXPECT_EQ(out, nul_joined({"1.2.3.4", "x"}));
    }
}

// The command line the check hands to the shell, run by a real shell: the
// name, whatever it holds, reaches mdnspr twice, unchanged, and runs nothing.
TEST_F(AnnouncerTest, AnyNameIsSafeOnTheCommandLine) {
    const std::string names[] = {
        "$(touch pwned)",          "`touch pwned`",       "x;touch pwned",
        "x'; touch pwned; '",      "x'$(touch pwned)'",   "a\ntouch pwned\n",
        "\"; touch pwned; \"",     "x&touch pwned&",      "x|touch pwned",
        "'\\''; touch pwned #",    "\\'$(touch pwned)\\", std::string(31, '\''),
        "Bob's \u00e9 \U0001F600",
    };
    FakeMdnspr fake;
    int64_t when = kT0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        w.nvram["DeviceURL"] = name;
        call_at(when += 11);
        ASSERT_FALSE(w.trace.empty());
        auto run = std::find_if(w.trace.begin(), w.trace.end(),
                                [](const std::string &e) { return e.rfind("sh:mdnspr ", 0) == 0; });
        ASSERT_NE(run, w.trace.end());
        std::string line = run->substr(3);
        EXPECT_NE(std::find(w.trace.begin(), w.trace.end(), "print:" + line + "\n"), w.trace.end());
        EXPECT_EQ(line.substr(line.size() - 17), " _http._tcp. 80 &");
        for (const auto &shell : kShells) {
            SCOPED_TRACE(shell.back());
            std::string out = fake.run(shell, line);
            EXPECT_FALSE(fake.pwned());
            EXPECT_EQ(out, nul_joined({"192.168.1.1", name, name, "_http._tcp.", "80"}));
        }
    }
}

} // namespace
