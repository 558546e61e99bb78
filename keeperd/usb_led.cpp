// SPDX-License-Identifier: MIT
// USB activity LED: high while no device is attached, low while one is idle,
// blinking faster the more traffic the USB counter shows per cycle.

#include <stdio.h>

#include "checks.h"
#include "platform/bcmgpio.h"
#include "status.h"
#include "world.h"

int USB_LED_BLINKING;

namespace {

constexpr int kLedPin = 4;
constexpr uint32_t kLedMask = 1u << kLedPin;
constexpr uint32_t kLedNoDevice = kLedMask;
constexpr uint32_t kLedIdle = 0;

int usb_disconnect;
uint32_t traffic0;

bool usb_device_attached() {
    // A listing line of a device that is not a hub; its first 7 characters
    // are enough to know that it is there.
    char line[8] = "";
    Stream devices = world::pipeline("cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'");
    return devices && fgets(line, sizeof line, devices.get()) != nullptr;
}

// The counter is 32 bits wide. A reading above that keeps only its low 32
// bits, so that a wider counter goes on showing traffic as one that wraps;
// a reading that is not a number counts as 0.
bool read_traffic(uint32_t *reading) {
    Stream counter = world::pipeline("cat /proc/vexo_usbmon");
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

} // namespace

void usb_led_set(uint32_t value) {
    bcmgpio_connect(kLedPin, BCMGPIO_DIRN_OUT);
    bcmgpio_out(kLedMask, value);
    bcmgpio_disconnect(kLedPin);
}

void usb_led_blink(int level) {
    bcmgpio_connect(kLedPin, BCMGPIO_DIRN_OUT);
    bcmgpio_data_blink(kLedPin, level);
    USB_LED_BLINKING = level;
}

void usb_led_update() {
    if (!usb_device_attached()) {
        usb_led_set(kLedNoDevice);
        usb_disconnect = 1;
        // A blink that runs is not stopped here; the record says so.
        if (USB_LED_BLINKING != 0)
            status::set(status::Key::kUsbLed, "steady high (no device), blink level %d not stopped",
                        USB_LED_BLINKING);
        else
            status::set(status::Key::kUsbLed, "steady high (no device)");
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
            usb_led_blink(level);
        status::set(status::Key::kUsbLed, "blink level %d", level);
        return;
    }
    if (USB_LED_BLINKING != 0)
        usb_led_blink(0);
    usb_led_set(kLedIdle);
    status::set(status::Key::kUsbLed, "steady low (idle)");
}

void usb_led_update_reset() {
    USB_LED_BLINKING = 0;
    usb_disconnect = 0;
    traffic0 = 0;
    status::set(status::Key::kUsbLed, "not set yet");
}
