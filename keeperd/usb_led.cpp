// SPDX-License-Identifier: MIT
// USB activity LED: high while no device is attached, low while one is idle,
// blinking faster the more traffic the USB counter shows per cycle.

#include <stdio.h>

#include "checks.h"
#include "notice.h"
#include "platform/bcmgpio.h"
#include "status.h"
#include "world.h"

int USB_LED_BLINKING;

namespace {

constexpr int kLedPin = 4;
constexpr uint32_t kLedMask = 1u << kLedPin;
constexpr uint32_t kLedNoDevice = kLedMask;
constexpr uint32_t kLedIdle = 0;

const char kDeviceList[] = "/proc/bus/usb/devices";
const char kCounter[] = "/proc/vexo_usbmon";

int usb_disconnect;
uint32_t traffic0;
// Whether the blink of the level in USB_LED_BLINKING could not be started;
// it is not asked for again while the level stays.
bool blink_failed;
Notice device_list_notice;
Notice counter_notice;

// Whether the kernel offers one of the USB files. Without it, `cat` would
// say so on every cycle: keeperd says it once instead, and once again when
// the file comes back, and the pipeline's complaints are dropped meanwhile.
// The pipeline still runs, and reads as printing nothing.
world::Errors kernel_file(const char *path, Notice &notice, const char *without) {
    bool there = world::kernel_file(path);
    if (notice.changed(there)) {
        if (there)
            world::say("keeperd: %s: there again\n", path);
        else
            world::say("keeperd: %s: missing: %s\n", path, without);
    }
    return there ? world::Errors::kShown : world::Errors::kDropped;
}

bool usb_device_attached() {
    world::Errors errors = kernel_file(kDeviceList, device_list_notice,
                                       "no USB device is seen, and the USB LED stays high");
    // A listing line of a device that is not a hub; its first 7 characters
    // are enough to know that it is there.
    char line[8] = "";
    Stream devices =
        world::pipeline("cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'", errors);
    return devices && fgets(line, sizeof line, devices.get()) != nullptr;
}

// The counter is 32 bits wide. A reading above that keeps only its low 32
// bits, so that a wider counter goes on showing traffic as one that wraps;
// a reading that is not a number counts as 0.
bool read_traffic(uint32_t *reading) {
    world::Errors errors = kernel_file(kCounter, counter_notice, "the USB LED doesn't blink");
    Stream counter = world::pipeline("cat /proc/vexo_usbmon", errors);
    if (!counter)
        return false;
    unsigned long long value;
    if (fscanf(counter.get(), "%llu", &value) != 1)
        value = 0;
    *reading = static_cast<uint32_t>(value);
    return true;
}

int blink_level(uint32_t delta) {
    if (delta <= 0x100000)
        return 6;
    if (delta <= 0x1400000)
        return 8;
    if (delta <= 0x2800000)
        return 10;
    if (delta <= 0x5000000)
        return 12;
    return 15;
}

// What the status record says of the LED: the state it was given, and
// whether that reached the pin.
void record(const char *state, bool shown, const char *failure) {
    if (shown)
        status::set(status::Key::kUsbLed, "%s", state);
    else
        status::set(status::Key::kUsbLed, "%s: %s", state, failure);
}

} // namespace

bool usb_led_set(uint32_t value) {
    bool connected = bcmgpio_connect(kLedPin, BCMGPIO_DIRN_OUT) == 0;
    bool driven = bcmgpio_out(kLedMask, value) == 0;
    bcmgpio_disconnect(kLedPin);
    return connected && driven;
}

bool usb_led_blink(int level) {
    bool connected = bcmgpio_connect(kLedPin, BCMGPIO_DIRN_OUT) == 0;
    bool blinking = bcmgpio_data_blink(kLedPin, level) == 0;
    USB_LED_BLINKING = level;
    return connected && blinking;
}

void usb_led_update() {
    if (!usb_device_attached()) {
        bool shown = usb_led_set(kLedNoDevice);
        usb_disconnect = 1;
        // A blink that runs is not stopped here; the record says so.
        char state[64];
        if (USB_LED_BLINKING != 0)
            snprintf(state, sizeof state, "steady high (no device), blink level %d not stopped",
                     USB_LED_BLINKING);
        else
            snprintf(state, sizeof state, "steady high (no device)");
        record(state, shown, "GPIO 4 not set");
        return;
    }

    uint32_t reading = 0;
    uint32_t delta = 0;
    if (read_traffic(&reading)) {
        // The wrap counts one less than the difference modulo 2^32; the LED
        // only needs the order of magnitude.
        delta = reading >= traffic0 ? reading - traffic0 : (UINT32_MAX - traffic0) + reading;
    }
    traffic0 = reading;

    if (usb_disconnect == 1) {
        usb_disconnect = 0;
    } else if (delta != 0) {
        int level = blink_level(delta);
        if (level != USB_LED_BLINKING)
            blink_failed = !usb_led_blink(level);
        char state[32];
        snprintf(state, sizeof state, "blink level %d", level);
        record(state, !blink_failed, "GPIO 4 not blinking");
        return;
    }
    if (USB_LED_BLINKING != 0)
        usb_led_blink(0);
    blink_failed = false;
    // Setting the level stops a blink that its stop left running.
    record("steady low (idle)", usb_led_set(kLedIdle), "GPIO 4 not set");
}

void usb_led_update_reset() {
    USB_LED_BLINKING = 0;
    usb_disconnect = 0;
    traffic0 = 0;
    blink_failed = false;
    device_list_notice.reset();
    counter_notice.reset();
    status::set(status::Key::kUsbLed, "not set yet");
}
