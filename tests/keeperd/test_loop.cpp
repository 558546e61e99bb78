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

// A reset that isn't saved is never rebooted into: the daemon says so, and
// the next cycle, while the kernel still asks, tries again.
TEST_F(LoopTest, ResetThatCantBeSavedIsSaidAndNotRebooted) {
    w.files["/proc/load_default"] = "1\n";
    const std::string not_saved =
        "print:Factory reset not saved (Read-only file system): not rebooting, trying again\n";
    struct Case {
        const char *failing;
        Trace trace;
    };
    const Case cases[] = {
        {"nvram:set restore_defaults=1",
         {"print:Going to restore default\n", "sh:vx_gpio blink 3 0", not_saved}},
        {"nvram:commit",
         {"print:Going to restore default\n", "sh:vx_gpio blink 3 0",
          "nvram:set restore_defaults=1", not_saved}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        w.trace.clear();
        w.nvram_fails = c.failing;
        w.nvram_error = EROFS;
        check_restore_default();
        EXPECT_EQ(w.trace, c.trace);
    }
    w.trace.clear();
    w.nvram_fails.clear();
    check_restore_default();
    EXPECT_EQ(w.trace,
              (Trace{"print:Going to restore default\n", "sh:vx_gpio blink 3 0",
                     "nvram:set restore_defaults=1", "nvram:commit", "sleep:2", "sh:reboot"}));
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
