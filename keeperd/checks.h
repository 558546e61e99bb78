// SPDX-License-Identifier: MIT
// The housekeeping cycle and its checks. Each check owns its state; the
// *_reset functions put that state back to how it is at start-up (a test, or
// a loop that starts over, calls them).
#pragma once

#include <stdint.h>

// The loop itself (keeperd.cpp).
// The interval argument as atoi reads it (blanks, a sign, digits), accepted
// from 0 to INT_MAX; `tail` gets what follows the digits. False for text
// with no number in front, a negative number or one past INT_MAX.
bool parse_interval(const char *text, int *interval, const char **tail);
void check_restore_default();
// What became of a factory reset's request: saved, or not, after `tries`
// tries of the set and the commit; `error` is the last try's errno.
struct ResetSave {
    bool saved;
    int tries;
    int error;
};
ResetSave save_reset_request();
void check_wps_led();
void keeperd_cycle();
void keeperd_reset();
// Puts every check back to start-up and hands the status record the
// interval, before the first cycle.
void keeperd_start(int interval);

// Service announcer supervisor (announcer.cpp).
void check_mdnspr_nmbd();
char *str_replace(const char *text, const char *pattern, const char *replacement);
int isNumOnly(const char *text);
void check_mdnspr_nmbd_reset();
extern int64_t last_check_time;
extern int64_t last_mem_check_time;
extern char hostname[32];

// WAN link watcher (wan_link.cpp).
void check_wan_linkstatus();
void check_wan_linkstatus_reset();

// USB activity LED (usb_led.cpp).
void usb_led_update();
// Each gives whether the pin took the value or the blink: the record says
// when it didn't. The cycle itself goes on either way.
bool usb_led_set(uint32_t value);
bool usb_led_blink(int level);
void usb_led_update_reset();
extern int USB_LED_BLINKING;

// DNS forwarder refresher (dns_refresh.cpp).
void restart_dns_daemon();
void restart_dns_daemon_reset();
extern int dns_count;
