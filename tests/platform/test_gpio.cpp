// SPDX-License-Identifier: MIT
// GPIO pins as LEDs in a plain directory laid out like /sys/class/leds: the
// exact files and contents after each sequence of calls.

#include <map>
#include <string>

#include "fixtures.h"
#include "platform/bcmgpio.h"

namespace {

using Files = std::map<std::string, std::string>;

class GpioTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(dir / "leds/usb"); }
    void TearDown() override {
        // The attachments live in the process; leave none to the next test.
        for (int pin = 0; pin < 32; ++pin)
            bcmgpio_disconnect(pin);
    }

    Files led(const std::string &name) {
        Files files;
        std::string path = dir / ("leds/" + name);
        for (const std::string &file : list_dir(path))
            files[file] = read_file(path + "/" + file);
        return files;
    }

    TempDir dir;
    ScopedEnv base{"KEEPERD_LED_DIR", dir / "leds"};
    ScopedEnv map{"KEEPERD_GPIO_LEDS", "4=usb 5=wps"};
};

TEST_F(GpioTest, SetSequenceWritesBrightness) {
    // The USB LED's "no device" and "idle" levels, as the daemon sets them.
    EXPECT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_out(0x10, 0x10), 0);
    EXPECT_EQ(bcmgpio_disconnect(4), 0);
    EXPECT_EQ(led("usb"), (Files{{"brightness", "255"}}));

    write_file(dir / "leds/usb/max_brightness", "1\n");
    EXPECT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_out(0x10, 0x10), 0);
    EXPECT_EQ(led("usb"), (Files{{"brightness", "1"}, {"max_brightness", "1\n"}}));
    EXPECT_EQ(bcmgpio_out(0x10, 0), 0);
    EXPECT_EQ(bcmgpio_disconnect(4), 0);
    EXPECT_EQ(led("usb"), (Files{{"brightness", "0"}, {"max_brightness", "1\n"}}));
}

TEST_F(GpioTest, LedFolderDeepInTheTreeWorks) {
    // A LED folder whose paths are longer than a few hundred bytes, as a
    // deep build or staging tree gives.
    std::string deep = dir / (std::string(120, 'd') + "/" + std::string(120, 'e') + "/leds");
    fs::create_directories(deep + "/usb");
    ScopedEnv leds{"KEEPERD_LED_DIR", deep};
    ASSERT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_out(0x10, 0x10), 0);
    EXPECT_EQ(read_file(deep + "/usb/brightness"), "255");
}

// As in sysfs, where /sys/class/leds/NAME is a link into the device tree:
// the LED's folder is reached through it, and an LED that comes back (its
// driver loaded again) is found in its new folder.
TEST_F(GpioTest, LedClassLinksLeadToTheLedAndFollowItWhenItIsMadeAgain) {
    fs::remove_all(dir / "leds/usb");
    fs::create_directories(dir / "devices/gpio-leds/usb");
    ASSERT_EQ(symlink("../devices/gpio-leds/usb", (dir / "leds/usb").c_str()), 0);
    ASSERT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_out(0x10, 0x10), 0);
    EXPECT_EQ(read_file(dir / "devices/gpio-leds/usb/brightness"), "255");
    // The LED goes, and comes back in a new folder.
    fs::rename(dir / "devices/gpio-leds", dir / "devices/gone");
    fs::create_directories(dir / "devices/gpio-leds/usb");
    EXPECT_EQ(bcmgpio_out(0x10, 0), 0);
    EXPECT_EQ(read_file(dir / "devices/gpio-leds/usb/brightness"), "0");
    EXPECT_EQ(read_file(dir / "devices/gone/usb/brightness"), "255") << "the LED that went";
}

TEST_F(GpioTest, OutDrivesEveryPinOfTheMask) {
    fs::create_directories(dir / "leds/wps");
    ASSERT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    ASSERT_EQ(bcmgpio_connect(5, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_out(0x30, 0x20 | 0x01), 0);
    EXPECT_EQ(led("usb"), (Files{{"brightness", "0"}}));
    EXPECT_EQ(led("wps"), (Files{{"brightness", "255"}}));
}

TEST_F(GpioTest, BlinkLevelsSetTheTimerFasterAsTheyRise) {
    ASSERT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    const std::map<int, std::string> half_period_ms = {{1, "1000"}, {6, "166"}, {8, "125"},
                                                       {10, "100"}, {12, "83"}, {15, "66"}};
    for (const auto &[level, delay] : half_period_ms) {
        SCOPED_TRACE(level);
        EXPECT_EQ(bcmgpio_data_blink(4, level), 0);
        EXPECT_EQ(led("usb"),
                  (Files{{"trigger", "timer"}, {"delay_on", delay}, {"delay_off", delay}}));
    }
    // Level 0 stops the blinking; the pin stays attached, as the daemon
    // leaves it.
    EXPECT_EQ(bcmgpio_data_blink(4, 0), 0);
    EXPECT_EQ(led("usb"), (Files{{"trigger", "none"}, {"delay_on", "66"}, {"delay_off", "66"}}));
    EXPECT_EQ(bcmgpio_out(0x10, 0), 0);
}

TEST_F(GpioTest, DrivingAPinStopsARunningTrigger) {
    // In sysfs a non-zero brightness would only change the level a running
    // timer blinks at, so a pin driven high while blinking must stop the
    // trigger first: the "no device" level of an unplugged disk is steady.
    struct Case {
        const char *trigger;  // content before the call
        uint32_t value;       // the pin's bit in bcmgpio_out's value
        const char *expected; // trigger content after the call
    };
    const Case cases[] = {
        {"none [timer] heartbeat\n", 0x10, "none"},
        {"none [timer] heartbeat\n", 0, "none"},
        {"timer", 0x10, "none"},
        {"[none] timer heartbeat\n", 0x10, "[none] timer heartbeat\n"},
        {"none", 0x10, "none"},
        {"", 0x10, ""},
    };
    write_file(dir / "leds/usb/max_brightness", "1\n");
    ASSERT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trigger);
        write_file(dir / "leds/usb/trigger", c.trigger);
        EXPECT_EQ(bcmgpio_out(0x10, c.value), 0);
        EXPECT_EQ(read_file(dir / "leds/usb/trigger"), c.expected);
        EXPECT_EQ(read_file(dir / "leds/usb/brightness"), c.value ? "1" : "0");
    }
}

TEST_F(GpioTest, PinsNotAttachedAsOutputsAreNotDriven) {
    EXPECT_EQ(bcmgpio_out(0x10, 0x10), -1) << "never attached";
    EXPECT_EQ(bcmgpio_data_blink(4, 6), -1);
    EXPECT_EQ(bcmgpio_disconnect(4), -1);

    ASSERT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_IN), 0);
    EXPECT_EQ(bcmgpio_out(0x10, 0x10), -1) << "an input";
    EXPECT_EQ(bcmgpio_data_blink(4, 6), -1);

    ASSERT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_data_blink(4, 16), -1) << "no such level";
    EXPECT_EQ(bcmgpio_data_blink(4, -1), -1);
    EXPECT_EQ(bcmgpio_disconnect(4), 0);
    EXPECT_EQ(bcmgpio_out(0x10, 0x10), -1) << "detached";
    EXPECT_EQ(led("usb"), Files{});
}

TEST_F(GpioTest, PinsWithoutAnLedCannotBeAttached) {
    EXPECT_EQ(bcmgpio_connect(6, BCMGPIO_DIRN_OUT), -1) << "not in the map";
    EXPECT_EQ(bcmgpio_connect(32, BCMGPIO_DIRN_OUT), -1);
    EXPECT_EQ(bcmgpio_connect(-1, BCMGPIO_DIRN_OUT), -1);
    ScopedEnv bad("KEEPERD_GPIO_LEDS", "4=../usb");
    EXPECT_EQ(bcmgpio_connect(4, BCMGPIO_DIRN_OUT), -1);
}

TEST_F(GpioTest, WithoutAMapPinNIsLedGpioN) {
    ScopedEnv unset("KEEPERD_GPIO_LEDS", nullptr);
    fs::create_directories(dir / "leds/gpio7");
    ASSERT_EQ(bcmgpio_connect(7, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_out(0x80, 0x80), 0);
    EXPECT_EQ(led("gpio7"), (Files{{"brightness", "255"}}));
}

TEST_F(GpioTest, MissingLedDirectoryFailsAndIsNotCreated) {
    ASSERT_EQ(bcmgpio_connect(5, BCMGPIO_DIRN_OUT), 0);
    EXPECT_EQ(bcmgpio_out(0x20, 0x20), -1);
    EXPECT_EQ(bcmgpio_data_blink(5, 6), -1);
    EXPECT_FALSE(fs::exists(dir / "leds/wps"));
}

} // namespace
