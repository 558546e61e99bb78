// SPDX-License-Identifier: MIT
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "scripted.h"
#include "status.h"

namespace {

// These are the exact commands usb_led_update runs. The scripted world looks up pipeline output by
// command text, so a one-character difference leaves a pipeline unscripted.
const char kDevices[] = "cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'";
const char kCounter[] = "cat /proc/vexo_usbmon";
// Output from the device listing that counts as one attached device.
const char kDeviceLine[] = "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n";

// usb_led_set connects GPIO 4, writes its argument with mask 16, then disconnects. usb_led_blink
// connects and leaves GPIO 4 connected while it blinks. USB_LED_BLINKING keeps the last blink
// level asked for.
TEST_F(Scripted, UsbLedGpioCalls) {
    usb_led_set(16);
    usb_led_set(0);
    usb_led_blink(12);
    EXPECT_EQ(w.trace,
              (Trace{"gpio:connect 4 1", "gpio:out 16 16", "gpio:disconnect 4", "gpio:connect 4 1",
                     "gpio:out 16 0", "gpio:disconnect 4", "gpio:connect 4 1", "gpio:blink 4 12"}));
    EXPECT_EQ(USB_LED_BLINKING, 12);
}

// Expected GPIO calls for a steady LED, where 16 is high and 0 is low.
Trace set(int value) {
    return {"gpio:connect 4 1", "gpio:out 16 " + std::to_string(value), "gpio:disconnect 4"};
}

Trace blink(int level) {
    return {"gpio:connect 4 1", "gpio:blink 4 " + std::to_string(level)};
}

// Stopping a blink is blink level 0 followed by a steady low set.
Trace idle_after_blinking() {
    Trace t = blink(0);
    Trace s = set(0);
    t.insert(t.end(), s.begin(), s.end());
    return t;
}

// Present scripts the device line. ListingUnavailable scripts the listing as unstartable. Absent
// scripts nothing for it, since the test clears every pipeline before each update.
enum class Device { Present, Absent, ListingUnavailable };

// One update: what the world offers, the GPIO calls expected after the pipeline entries, and the
// blink level recorded afterwards.
struct Step {
    Device device;
    // Counter output; none: its pipeline can't be started. Unused without a
    // device.
    std::optional<std::string> counter;
    Trace gpio;
    int blinking; // USB_LED_BLINKING afterwards
};

struct Story {
    const char *name;
    std::vector<Step> steps;
};

Step present(std::optional<std::string> counter, Trace gpio, int blinking) {
    return Step{Device::Present, std::move(counter), std::move(gpio), blinking};
}

// Every story without a device expects the LED set high. blinking shows whether an earlier blink
// level stays recorded.
Step absent(Device how, int blinking) {
    return Step{how, std::nullopt, set(16), blinking};
}

void PrintTo(const Story &s, std::ostream *os) {
    *os << s.name;
}

class UsbLedStory : public Scripted, public ::testing::WithParamInterface<Story> {};

// Trace and pipelines are cleared before each update, so each step sees only its own script. The
// counter pipeline is expected only when a device is present. Its entry follows the listing's and
// precedes the GPIO calls.
TEST_P(UsbLedStory, DrivesTheLed) {
    int n = 0;
    for (const Step &step : GetParam().steps) {
        SCOPED_TRACE("update " + std::to_string(++n));
        w.trace.clear();
        w.pipelines.clear();
        Trace expected{"pipe:" + std::string(kDevices)};
        if (step.device == Device::Present) {
            w.pipelines[kDevices] = kDeviceLine;
            w.pipelines[kCounter] = step.counter;
            expected.push_back("pipe:" + std::string(kCounter));
        } else if (step.device == Device::ListingUnavailable) {
            w.pipelines[kDevices] = std::nullopt;
        }
        expected.insert(expected.end(), step.gpio.begin(), step.gpio.end());
        usb_led_update();
        EXPECT_EQ(w.trace, expected);
        EXPECT_EQ(USB_LED_BLINKING, step.blinking);
    }
}

// Thresholds are in UsbLedLevel below, and a zero delta gives idle. Deltas: 4000000 from 0 gives
// 8, then +1000000 gives 6, +0 gives idle, +26000000 gives 10. Wrap's last step counts
// 2^32-4293918719-1 = 1048576, which gives 6. Text without a number, or an unstartable counter,
// reads as 0, so "junk" after 5000000 wraps to 15. Steady states are set again every update, but
// an unchanged blink level is not. "1048776" with no newline still parses.
INSTANTIATE_TEST_SUITE_P(
    Stories, UsbLedStory,
    ::testing::Values(
        Story{"NoDevice",
              {absent(Device::Absent, 0), absent(Device::ListingUnavailable, 0),
               absent(Device::Absent, 0)}},
        // The first update with a device shows it idle, however far the
        // counter rose meanwhile.
        Story{"PluggedIn",
              {absent(Device::Absent, 0), present("3000000\n", set(0), 0),
               present("3000000\n", set(0), 0), present("4000000\n", blink(6), 6)}},
        Story{"FirstUpdateAfterStartCountsFromZero", {present("3000000\n", blink(8), 8)}},
        Story{"Deltas",
              {present("4000000\n", blink(8), 8), present("5000000\n", blink(6), 6),
               present("5000000\n", idle_after_blinking(), 0), present("31000000\n", blink(10), 10),
               present("80000000\n", blink(12), 12), present("180000000\n", blink(15), 15)}},
        Story{"SameLevelIsNotSetAgain",
              {present("100\n", blink(6), 6), present("200\n", {}, 6), present("1048776", {}, 6),
               present("2097353", blink(8), 8)}},
        // The wrap counts one less than the difference modulo 2^32: 195
        // rather than 196, and 0 rather than 1 from 4294967295 to 0.
        Story{"Wrap",
              {present("4294967200\n", blink(15), 15), present("100\n", blink(6), 6),
               present("4294967295\n", blink(15), 15), present("0\n", idle_after_blinking(), 0),
               present("4293918719\n", blink(15), 15), present("0\n", blink(6), 6)}},
        Story{"CounterWithoutANumber",
              {present("5000000\n", blink(8), 8), present("junk\n", blink(15), 15),
               present("", idle_after_blinking(), 0), present("x", set(0), 0)}},
        Story{"CounterThatCannotStart",
              {present("5000000\n", blink(8), 8), present(std::nullopt, idle_after_blinking(), 0),
               present("3000000\n", blink(8), 8)}},
        // A removed device leaves the blink running and recorded; the next
        // attach stops it.
        Story{"RemovedWhileBlinking",
              {present("5000000\n", blink(8), 8), absent(Device::Absent, 8),
               absent(Device::ListingUnavailable, 8),
               present("90000000\n", idle_after_blinking(), 0), present("90000000\n", set(0), 0),
               present("90000001\n", blink(6), 6)}},
        // Only the low 32 bits of a wider reading count, so it still shows
        // traffic rather than sticking at the top.
        Story{"CounterWiderThan32Bits",
              {present("4294968296\n", blink(6), 6),
               present("4294968296\n", idle_after_blinking(), 0),
               present("4294969296\n", blink(6), 6)}}),
    [](const auto &info) { return std::string(info.param.name); });

struct LevelCase {
    const char *name;
    uint32_t delta;
    int level;
};

void PrintTo(const LevelCase &c, std::ostream *os) {
    *os << c.name;
}

class UsbLedLevel : public Scripted, public ::testing::WithParamInterface<LevelCase> {};

// The first update after start measures from 0, so the reading is the delta.
TEST_P(UsbLedLevel, FromTheDelta) {
    w.pipelines[kDevices] = kDeviceLine;
    w.pipelines[kCounter] = std::to_string(GetParam().delta) + "\n";
    usb_led_update();
    // The listing and counter pipeline entries come first, so at least two entries guarantee that
    // back() is the last GPIO call.
    ASSERT_GE(w.trace.size(), 2u);
    EXPECT_EQ(w.trace.back(), "gpio:blink 4 " + std::to_string(GetParam().level));
    EXPECT_EQ(USB_LED_BLINKING, GetParam().level);
}

// Each pair shows an inclusive upper bound: 0x100000 (1 MiB) still gives 6 and one more gives 8.
// Likewise 20, 40 and 80 MiB end levels 8, 10 and 12, and anything above 80 MiB gives 15.
INSTANTIATE_TEST_SUITE_P(Boundaries, UsbLedLevel,
                         ::testing::Values(LevelCase{"One", 1, 6}, LevelCase{"OneMiB", 0x100000, 6},
                                           LevelCase{"AboveOneMiB", 0x100001, 8},
                                           LevelCase{"TwentyMiB", 0x1400000, 8},
                                           LevelCase{"AboveTwentyMiB", 0x1400001, 10},
                                           LevelCase{"FortyMiB", 0x2800000, 10},
                                           LevelCase{"AboveFortyMiB", 0x2800001, 12},
                                           LevelCase{"EightyMiB", 0x5000000, 12},
                                           LevelCase{"AboveEightyMiB", 0x5000001, 15},
                                           LevelCase{"Largest", UINT32_MAX, 15}),
                         [](const auto &info) { return std::string(info.param.name); });

// The LED's key never says a state was shown when the GPIO calls failed:
// each row is a run of updates, one of them with every GPIO call failing.
struct RecordCase {
    // An absent entry is scripted as an empty listing and an empty counter, meaning no device.
    const char *name;
    std::vector<std::optional<std::string>> counters; // none: no device
    int failing;                                      // the update that fails; -1: none
    std::string key;                                  // after the last
};

void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << c.name;
}

class UsbLedRecord : public Scripted, public ::testing::WithParamInterface<RecordCase> {};

// gpio_fails is true only during the chosen update, so every GPIO call in it fails and every other
// update succeeds. The key is read once, after the last update.
TEST_P(UsbLedRecord, SaysWhatReachedTheLed) {
    const RecordCase &c = GetParam();
    for (size_t i = 0; i < c.counters.size(); ++i) {
        w.gpio_fails = static_cast<int>(i) == c.failing;
        w.pipelines[kDevices] = c.counters[i] ? kDeviceLine : "";
        w.pipelines[kCounter] = c.counters[i].value_or("");
        usb_led_update();
    }
    EXPECT_EQ(std::string(status::value(status::Key::kUsbLed)), c.key);
}

const std::optional<std::string> kNoDevice;

// A failed steady set adds "GPIO 4 not set" and a failed blink adds "not blinking". A blink whose
// stop failed stays named. NewLevelAfterAFailedOne: 9000000-100 exceeds 1 MiB, so level 8 is asked
// for, succeeds, and replaces the failed text. IdleAfterAFailedBlink: a zero delta gives idle,
// which succeeds.
INSTANTIATE_TEST_SUITE_P(
    Failures, UsbLedRecord,
    ::testing::Values(
        RecordCase{"NoDeviceShown", {kNoDevice}, -1, "steady high (no device)"},
        RecordCase{"NoDeviceNotSet", {kNoDevice}, 0, "steady high (no device): GPIO 4 not set"},
        RecordCase{"NoDeviceWhileBlinkingNotSet",
                   {"100\n", kNoDevice},
                   1,
                   "steady high (no device), blink level 6 not stopped: GPIO 4 not set"},
        RecordCase{"IdleShown", {kNoDevice, "100\n"}, -1, "steady low (idle)"},
        RecordCase{"IdleNotSet", {kNoDevice, "100\n"}, 1, "steady low (idle): GPIO 4 not set"},
        RecordCase{"BlinkStarted", {"100\n"}, -1, "blink level 6"},
        RecordCase{"BlinkNotStarted", {"100\n"}, 0, "blink level 6: GPIO 4 not blinking"},
        // The same level is not asked for again, so its failure stands.
        RecordCase{"BlinkNotStartedStaysSaid",
                   {"100\n", "200\n"},
                   0,
                   "blink level 6: GPIO 4 not blinking"},
        RecordCase{"NewLevelAfterAFailedOne", {"100\n", "9000000\n"}, 0, "blink level 8"},
        RecordCase{"IdleAfterAFailedBlink", {"100\n", "100\n"}, 0, "steady low (idle)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A USB file that the kernel lacks is said once, and once when it is back;
// meanwhile its pipeline still runs, with its complaints dropped.
TEST_F(Scripted, MissingKernelFilesAreSaidOnce) {
    const std::string list = "/proc/bus/usb/devices";
    const std::string counter = "/proc/vexo_usbmon";
    w.pipelines[kDevices] = kDeviceLine;
    w.pipelines[kCounter] = "0\n";
    // Keeps both "say:" entries and entries starting with "pipe", which covers "pipe:" and
    // "pipe-quiet:". It clears the trace so that each check sees only the updates since the
    // previous one.
    auto said = [&] {
        Trace lines;
        for (const std::string &entry : w.trace)
            if (entry.rfind("say:", 0) == 0 || entry.rfind("pipe", 0) == 0)
                lines.push_back(entry);
        w.trace.clear();
        return lines;
    };
    w.missing_kernel_files = {list, counter};
    // With both files missing, each one is said once, just before its pipeline runs quietly.
    usb_led_update();
    EXPECT_EQ(said(), (Trace{"say:keeperd: " + list +
                                 ": missing: no USB device is seen, and the USB LED stays high\n",
                             "pipe-quiet:" + std::string(kDevices),
                             "say:keeperd: " + counter + ": missing: the USB LED doesn't blink\n",
                             "pipe-quiet:" + std::string(kCounter)}));
    // Still missing: nothing is said, and both pipelines still run quietly.
    usb_led_update();
    EXPECT_EQ(said(), (Trace{"pipe-quiet:" + std::string(kDevices),
                             "pipe-quiet:" + std::string(kCounter)}));
    w.missing_kernel_files = {counter};
    // The listing is back: "there again" is said before it runs normally, while the counter stays
    // quiet.
    usb_led_update();
    EXPECT_EQ(said(),
              (Trace{"say:keeperd: " + list + ": there again\n", "pipe:" + std::string(kDevices),
                     "pipe-quiet:" + std::string(kCounter)}));
    w.missing_kernel_files.clear();
    // Two updates: the counter's "there again" appears only in the first, and the second runs both
    // pipelines plainly.
    usb_led_update();
    usb_led_update();
    EXPECT_EQ(said(),
              (Trace{"pipe:" + std::string(kDevices), "say:keeperd: " + counter + ": there again\n",
                     "pipe:" + std::string(kCounter), "pipe:" + std::string(kDevices),
                     "pipe:" + std::string(kCounter)}));
}

} // namespace
