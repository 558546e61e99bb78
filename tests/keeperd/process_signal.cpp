// SPDX-License-Identifier: MIT
// The real daemon as a process: its interval, its SIGUSR1 handling and its
// commands through a real shell. Every cycle runs the USB device pipeline,
// whose `cat` is a script of ours that counts the cycles.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "files.h"
#include "process.h"

namespace {

using namespace support;

const std::string kSignalLine = "Security mode has changed.";

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_script(dir / "cat",
                     "echo cycle >> '" + cycles + "'\nexec /bin/cat \"$@\" 2>/dev/null\n");
    }

    Child start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), KEEPERD_BINARY);
        return Child::start(arguments, sandbox(), output);
    }

    // Keeps the daemon's store, LEDs and commands inside the test's folder.
    std::vector<std::string> sandbox() const {
        return {"PATH=" + dir.path() + ":" + getenv("PATH"), "NVRAM_FILE=" + (dir / "nvram"),
                "NVRAM_COMMIT_FILE=" + (dir / "nvram.commit"), "KEEPERD_LED_DIR=" + dir.path(),
                "KEEPERD_CONSOLE=" + (dir / "console")};
    }

    int cycle_count() const { return count_lines(read_file(cycles), "cycle"); }
    int signal_lines() const { return count_lines(read_file(output), kSignalLine); }

    TempDir dir;
    std::string cycles = dir / "cycles";
    std::string output = dir / "output";
};

TEST_F(DaemonTest, SignalDuringTheSleepStartsTheNextCycleEarly) {
    Child daemon = start({"600"});
    ASSERT_TRUE(eventually([&] { return cycle_count() == 1; })) << read_file(output);

    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("signal " + std::to_string(n));
        // A signal that comes while a step runs only prints; this one must
        // find the daemon in its sleep.
        ASSERT_TRUE(eventually([&] { return in_sleep(daemon.pid()); }));
        ASSERT_EQ(::kill(daemon.pid(), SIGUSR1), 0);
        // With a 600-second interval only the signal can start the next cycle.
        EXPECT_TRUE(eventually([&] { return cycle_count() == n + 1; })) << read_file(output);
        EXPECT_TRUE(eventually([&] { return signal_lines() == n; })) << read_file(output);
        EXPECT_TRUE(daemon.running());
    }
}

TEST_F(DaemonTest, CyclesFollowTheInterval) {
    struct timespec t0, t1;
    {
        Child daemon = start({});
        ASSERT_TRUE(eventually([&] { return cycle_count() == 1; })) << read_file(output);
        clock_gettime(CLOCK_MONOTONIC, &t0);
        ASSERT_TRUE(eventually([&] { return cycle_count() == 2; })) << read_file(output);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        // The default interval is 3 seconds; polling adds a little.
        EXPECT_GE(t1.tv_sec - t0.tv_sec + (t1.tv_nsec - t0.tv_nsec) / 1e9, 2.5);
    }
    Child daemon = start({"0"});
    EXPECT_TRUE(eventually([&] { return cycle_count() >= 12; })) << "0 runs cycles back to back";
}

struct BadInterval {
    const char *name;
    const char *argument;
};

class IntervalTest : public DaemonTest, public ::testing::WithParamInterface<BadInterval> {};

TEST_P(IntervalTest, IsRefusedWithUsage) {
    Child daemon = start({GetParam().argument});
    int status = daemon.wait();
    ASSERT_TRUE(WIFEXITED(status)) << read_file(output);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(read_file(output).find("usage: keeperd"), std::string::npos) << read_file(output);
    EXPECT_EQ(cycle_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, IntervalTest,
                         ::testing::Values(BadInterval{"Letters", "abc"},
                                           BadInterval{"Negative", "-1"}, BadInterval{"Empty", ""},
                                           BadInterval{"Overflow", "2147483648"},
                                           BadInterval{"Blank", " "}),
                         [](const auto &info) { return std::string(info.param.name); });

// What atoi reads as a number runs the daemon at that interval; text after
// the digits is named on standard output, where its messages go.
TEST_F(DaemonTest, IntervalWithTextAfterItRunsAndNamesTheText) {
    struct Case {
        const char *argument;
        const char *line; // nullptr: none
    };
    const Case cases[] = {
        {" 0", nullptr},
        {"+0", nullptr},
        {"0s", "keeperd: interval \"0s\" taken as 0; \"s\" after it is ignored"},
        {"0 ", "keeperd: interval \"0 \" taken as 0; \" \" after it is ignored"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.argument + "\"");
        write_file(cycles, "");
        write_file(output, "");
        Child daemon = start({c.argument});
        // Interval 0: the cycles come back to back.
        EXPECT_TRUE(eventually([&] { return cycle_count() >= 3; })) << read_file(output);
        EXPECT_EQ(read_file(output).find("usage"), std::string::npos) << read_file(output);
        if (c.line) {
            EXPECT_EQ(count_lines(read_file(output), c.line), 1) << read_file(output);
        } else {
            EXPECT_EQ(read_file(output).find("ignored"), std::string::npos) << read_file(output);
        }
    }
}

} // namespace
