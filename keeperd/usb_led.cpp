#include "checks.h"

int USB_LED_BLINKING;

void usb_led_update() {}
void usb_led_set(uint32_t) {}
void usb_led_blink(int) {}
void usb_led_update_reset() {}
