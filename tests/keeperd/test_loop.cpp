// SPDX-License-Identifier: MIT
#include <limits.h>
#include <stdlib.h>

#include "checks.h"
#include "scripted.h"

namespace {

using LoopTest = Scripted;

// The interval as atoi reads it, from 0 to INT_MAX; what can't be read as
// such a number is refused.
TEST(IntervalTest, ReadAsAtoiReadsItFromZeroToIntMax) {
    struct Case {
        const char *text;
        int interval; // -1: refused
        const char *tail;
    };
    const Case cases[] = {
        {"3", 3, ""},
        {"0", 0, ""},
        {"10x", 10, "x"},
        {" 10", 10, ""},
        {"\t\n 7", 7, ""},
        {"+10", 10, ""},
        {"3 ", 3, " "},
        {"007", 7, ""},
        {"-0", 0, ""},
        {"2147483647", INT_MAX, ""},
        {"5s and more", 5, "s and more"},
        {"", -1, ""},
        {" ", -1, ""},
        {"abc", -1, ""},
        {"+", -1, ""},
        {"- 3", -1, ""},
        {"x10", -1, ""},
        {"-1", -1, ""},
        {"-2147483648", -1, ""},
        {"2147483648", -1, ""},
        {"99999999999999999999", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        int interval = -1;
        const char *tail = nullptr;
        bool accepted = parse_interval(c.text, &interval, &tail);
        EXPECT_EQ(accepted, c.interval >= 0);
        if (accepted) {
            EXPECT_EQ(interval, c.interval);
            EXPECT_STREQ(tail, c.tail);
            // As atoi reads it.
            EXPECT_EQ(interval, atoi(c.text));
        }
    }
}

TEST_F(LoopTest, NoResetWhenTheFileIsAbsentOrHoldsZero) {
    check_restore_default();
    w.files["/proc/load_default"] = "0\n";
    check_restore_default();
    EXPECT_EQ(w.trace, Trace{});
}

TEST_F(LoopTest, ResetRunsItsStepsInOrder) {
    w.files["/proc/load_default"] = "1\n";
    check_restore_default();
    EXPECT_EQ(w.trace,
              (Trace{"print:Going to restore default\n", "sh:vx_gpio blink 3 0",
                     "nvram:set restore_defaults=1", "nvram:commit", "sleep:2", "sh:reboot"}));
}

// A reset whose request can't be saved is tried again a second later, on
// the steady clock, for at most 10 seconds whatever each try takes; each
// failure is said, and the reboot follows with one line that says the reset
// was not saved.
TEST_F(LoopTest, ResetThatCantBeSavedIsRetriedThenRebooted) {
    w.files["/proc/load_default"] = "1\n";
    const std::string failed =
        "print:Factory reset: restore_defaults not saved (Read-only file system)\n";
    struct Case {
        const char *name;
        const char *failing;
        int seconds_per_try; // how long a failing try takes
        int failures;        // tries that fail before one works; -1: all
        Trace tries;         // the trace of the tries, without the reset's start and end
        const char *outcome; // the line after the tries, or nullptr
    };
    auto repeat = [](int times, const Trace &each, const Trace &between) {
        Trace t;
        for (int i = 0; i < times; ++i) {
            t.insert(t.end(), each.begin(), each.end());
            if (i + 1 < times)
                t.insert(t.end(), between.begin(), between.end());
        }
        return t;
    };
    const std::string set = "nvram:set restore_defaults=1";
    const Case cases[] = {
        // A try a second from 0 to 10 seconds.
        {"commit fails", "nvram:commit", 0, -1, repeat(11, {set, failed}, {"sleep:1"}),
         "print:Factory reset not saved after 11 tries: rebooting without it\n"},
        {"set fails", "nvram:set restore_defaults=1", 0, -1, repeat(11, {failed}, {"sleep:1"}),
         "print:Factory reset not saved after 11 tries: rebooting without it\n"},
        // Tries that wait 5 seconds each for the store's lock: at 0 and 6.
        {"slow tries", "nvram:commit", 5, -1, repeat(2, {set, failed}, {"sleep:1"}),
         "print:Factory reset not saved after 2 tries: rebooting without it\n"},
        {"third try works", "nvram:commit", 0, 2,
         [&] {
             Trace t = repeat(2, {set, failed}, {"sleep:1"});
             t.insert(t.end(), {"sleep:1", set, "nvram:commit"});
             return t;
         }(),
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w.trace.clear();
        w.clock = 1000;
        w.nvram_fails = c.failing;
        w.nvram_error = EROFS;
        int failures = 0;
        w.on_action = [&](const std::string &entry) {
            if (entry == "sleep:1")
                w.clock += 1;
            if (entry == failed) {
                w.clock += c.seconds_per_try;
                if (++failures == c.failures)
                    w.nvram_fails.clear();
            }
        };
        check_restore_default();
        Trace expected = {"print:Going to restore default\n", "sh:vx_gpio blink 3 0"};
        expected.insert(expected.end(), c.tries.begin(), c.tries.end());
        if (c.outcome)
            expected.push_back(c.outcome);
        expected.insert(expected.end(), {"sleep:2", "sh:reboot"});
        EXPECT_EQ(w.trace, expected);
        w.on_action = nullptr;
    }
}

TEST_F(LoopTest, ResetReadingOutlivesTheReset) {
    struct Step {
        std::optional<std::string> file; // none: the file can't be opened
        bool resets;
    };
    // The reading is kept: a file without a number repeats the last reading,
    // and an unopenable file runs no reset whatever the reading.
    const Step steps[] = {
        {"junk", false}, {"0", false}, {"", false},  {"1", true},  {std::nullopt, false},
        {"junk", true},  {"", true},   {"0", false}, {"x", false},
    };
    int n = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        w.trace.clear();
        w.files.erase("/proc/load_default");
        if (step.file)
            w.files["/proc/load_default"] = *step.file;
        check_restore_default();
        EXPECT_EQ(!w.trace.empty() && w.trace.back() == "sh:reboot", step.resets);
    }
}

struct WpsCase {
    const char *name;
    std::optional<std::string> status;
    bool wps_running;
    bool clears;
};

class WpsTest : public Scripted, public ::testing::WithParamInterface<WpsCase> {};

TEST_P(WpsTest, ClearsAStaleIndicationOnly) {
    const WpsCase &c = GetParam();
    if (c.status)
        w.nvram["wps_proc_status"] = *c.status;
    if (c.wps_running)
        w.files["/tmp/wps_running"] = "";
    check_wps_led();
    if (c.clears) {
        EXPECT_EQ(w.trace, (Trace{"print:\nStop WPS LED abnormal blinking\n\n",
                                  "nvram:unset wps_proc_status"}));
        EXPECT_EQ(w.nvram.count("wps_proc_status"), 0u);
    } else {
        EXPECT_EQ(w.trace, Trace{});
        EXPECT_EQ(w.nvram.count("wps_proc_status"), c.status ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WpsTest,
                         ::testing::Values(WpsCase{"Absent", std::nullopt, false, false},
                                           WpsCase{"Empty", "", false, false},
                                           WpsCase{"Zero", "0", false, false},
                                           WpsCase{"Two", "2", false, false},
                                           WpsCase{"OneWhileRunning", "1", true, false},
                                           WpsCase{"OneStale", "1", false, true},
                                           WpsCase{"TenCountsAsOne", "10", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LoopTest, ClearedIndicationIsGoneNextCycle) {
    w.nvram["wps_proc_status"] = "1";
    check_wps_led();
    w.trace.clear();
    check_wps_led();
    EXPECT_EQ(w.trace, Trace{});
}

} // namespace
