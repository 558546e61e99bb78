// SPDX-License-Identifier: MIT
// GPIO pins as LEDs of the Linux LED class: each pin stands for one LED
// directory under the LED base, and the pin's level and blinking become
// writes to its brightness, trigger and delay files.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "notice.h"
#include "platform/bcmgpio.h"
#include "platform/host/util.h"
#include "platform/shutils.h"
#include "trust.h"
#include "unique.h"

namespace {

constexpr int kPins = 32;

uint32_t attached;
uint32_t outputs;
// LEDs that could not be written, each said once until one is again; the
// file and error of the last write that failed, for that line.
Notice unwritable[kPins];
char failed_path[PATH_MAX];
int failed_error;

bool valid_pin(int pin) {
    return pin >= 0 && pin < kPins;
}

bool is_output(int pin) {
    return valid_pin(pin) && (attached & outputs & (1u << pin));
}

// The path of one file of the pin's LED, or false when the pin has no LED.
bool led_file(int pin, const char *file, char *path, size_t size) {
    char led[64];
    return host::led_file(pin, file, led, sizeof led, path, size);
}

// Writes a text from the start of the file. A missing file is created, so
// that a plain directory can stand in for the LED class. The LED's folder and
// file are reached under the trust rule: the LED class's own links in /sys
// are root's, while a link planted in an LED folder leads nowhere.
bool write_led(int pin, const char *file, const char *text) {
    char path[PATH_MAX];
    if (!led_file(pin, file, path, sizeof path))
        return false;
    UniqueFd fd = trust::open(path, O_WRONLY | O_TRUNC, trust::Type::kRegular,
                              trust::Folder::kShared, trust::Create::kIfMissing, 0644);
    if (fd && host::write_all(fd.get(), text, strlen(text)) && fd.reset() == 0)
        return true;
    snprintf(failed_path, sizeof failed_path, "%s", path);
    failed_error = errno;
    return false;
}

// Says once that the pin's LED can't be written, naming the file and the
// error, and once when it is written again; gives `written`.
bool tell(int pin, bool written) {
    if (!unwritable[pin].changed(written))
        return written;
    char led[64] = "";
    char path[PATH_MAX];
    host::led_file(pin, "", led, sizeof led, path, sizeof path);
    fflush(stdout);
    if (written)
        fprintf(stderr, "%s: GPIO %d (LED %s): written again\n", program_invocation_short_name, pin,
                led);
    else
        fprintf(stderr, "%s: GPIO %d (LED %s): %s: %s: the LED is not driven\n",
                program_invocation_short_name, pin, led, failed_path, strerror(failed_error));
    return written;
}

// Brightness of a pin driven high: the LED's max_brightness when it can be
// read, else 255, which the kernel caps at the LED's maximum.
void high_level(int pin, char *text, size_t size) {
    char path[PATH_MAX];
    MallocString max(led_file(pin, "max_brightness", path, sizeof path) ? file2str(path) : nullptr);
    int level = max ? atoi(max.get()) : 0;
    snprintf(text, size, "%d", level > 0 ? level : 255);
}

// Whether the LED runs a trigger. sysfs lists every trigger with the active
// one in brackets ("none [timer] heartbeat"); a plain directory holds the
// last name written.
bool trigger_active(int pin) {
    char path[PATH_MAX];
    MallocString text(led_file(pin, "trigger", path, sizeof path) ? file2str(path) : nullptr);
    if (!text)
        return false;
    const char *current = text.get();
    if (strchr(current, '['))
        return strstr(current, "[none]") == nullptr;
    size_t length = strcspn(current, "\n");
    return length > 0 && !(length == 4 && strncmp(current, "none", 4) == 0);
}

// A driven pin shows a steady level. The kernel would keep a running
// trigger: writing 0 to brightness does stop it, but a non-zero brightness
// only changes the level it blinks at. So the trigger is stopped first.
bool drive_level(int pin, const char *level) {
    if (trigger_active(pin) && !write_led(pin, "trigger", "none"))
        return false;
    return write_led(pin, "brightness", level);
}

} // namespace

PLATFORM_EXPORT int bcmgpio_connect(int pin, int direction) {
    char path[PATH_MAX];
    if (!valid_pin(pin) || !led_file(pin, "brightness", path, sizeof path))
        return -1;
    attached |= 1u << pin;
    if (direction == BCMGPIO_DIRN_OUT)
        outputs |= 1u << pin;
    else
        outputs &= ~(1u << pin);
    return 0;
}

PLATFORM_EXPORT int bcmgpio_out(uint32_t mask, uint32_t value) {
    int rc = 0;
    for (int pin = 0; pin < kPins; ++pin) {
        if (!(mask & (1u << pin)))
            continue;
        char level[16] = "0";
        if (is_output(pin) && (value & (1u << pin)))
            high_level(pin, level, sizeof level);
        if (!is_output(pin) || !tell(pin, drive_level(pin, level)))
            rc = -1;
    }
    return rc;
}

PLATFORM_EXPORT int bcmgpio_disconnect(int pin) {
    if (!valid_pin(pin) || !(attached & (1u << pin)))
        return -1;
    attached &= ~(1u << pin);
    outputs &= ~(1u << pin);
    return 0;
}

PLATFORM_EXPORT int bcmgpio_data_blink(int pin, int level) {
    if (!is_output(pin) || level < 0 || level > 15)
        return -1;
    if (level == 0)
        return tell(pin, write_led(pin, "trigger", "none")) ? 0 : -1;
    // Each half of the blink lasts 1000/level ms: higher levels blink faster.
    char delay[16];
    snprintf(delay, sizeof delay, "%d", 1000 / level);
    bool ok = write_led(pin, "trigger", "timer") && write_led(pin, "delay_on", delay) &&
              write_led(pin, "delay_off", delay);
    return tell(pin, ok) ? 0 : -1;
}
