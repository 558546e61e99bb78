#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The router's main job as a timeline: boots the emulated router, lets
keeperd run, and shows what it does while the WAN cable is pulled and
plugged, a USB disk comes with traffic, and a factory reset reboots the
machine.

usage: router/timeline.py [IMAGE_DIR]   (default build/router)"""

import os
import sys
import tempfile
import time

import routerlib

LED = "/sys/class/leds/usb"
LED_STATE = (f"echo brightness=$(cat {LED}/brightness)"
             f" trigger=$(grep -o '\\[[a-z-]*\\]' {LED}/trigger | tr -d '[]')"
             f" delay_on=$(cat {LED}/delay_on 2>/dev/null || echo -)")

# The name and any reset request in the committed copy of the store.
STORED_NAME = "tr '\\0' '\\n' </var/lib/nvram/nvram | grep -E '^(DeviceURL|restore_defaults)='"


class Timeline:
    def __init__(self, router):
        self.router = router
        self.start = time.monotonic()
        self.seen = 0

    def say(self, text):
        print(f"\n[{time.monotonic() - self.start:6.1f} s] === {text}", flush=True)

    def console(self, settle=0.0):
        """Prints the console lines that came since the last call."""
        time.sleep(settle)
        text = self.router.console()
        for line in text[self.seen:].splitlines():
            if line.strip():
                print(f"    console | {line}")
        self.seen = len(text)

    def show(self, label, command):
        for line in self.router.out(command).splitlines():
            print(f"    {label:7} | {line}")

    def led(self):
        self.show("LED", LED_STATE)

    def wait_led(self, pattern, timeout=20):
        self.router.wait_guest(LED_STATE, pattern, timeout)


def main():
    image = sys.argv[1] if len(sys.argv) > 1 else os.path.join(routerlib.ROOT, "build", "router")
    with tempfile.TemporaryDirectory(prefix="router.") as run:
        router = routerlib.Router(image, run)
        t = Timeline(router)
        t.say("booting the router (qemu-system-arm, TCG)")
        try:
            seconds = router.start()
            print(f"    the router answers after {seconds:.1f} s")
            router.wait_console(r"^br0 ip is", timeout=30)
            t.console(settle=1)
            t.show("WAN", "ifconfig eth0 | grep 'inet addr'")
            t.led()

            t.say("the WAN cable is pulled (QEMU monitor: set_link wan off)")
            router.monitor("set_link wan off")
            router.wait_console(r"^wan port link DOWN", t.seen)
            t.console(settle=1)
            t.show("syslog", "grep 'WAN Link' /var/log/messages | tail -n 1")
            t.show("WAN", "ifconfig eth0 | grep 'inet addr' || echo 'no address'")

            t.say("the WAN cable is plugged in again (set_link wan on)")
            router.monitor("set_link wan on")
            router.wait_console(r"^wan port link UP", t.seen)
            router.wait_guest("ifconfig eth0", r"inet addr", 20)
            t.console(settle=1)
            t.show("syslog", "grep 'WAN Link' /var/log/messages | tail -n 1")
            t.show("WAN", "ifconfig eth0 | grep 'inet addr'")

            t.say("a USB disk is plugged in (device_add usb-storage)")
            router.monitor("device_add usb-storage,bus=xhci.0,drive=usbd,id=disk")
            t.wait_led(r"brightness=0 trigger=none")
            t.show("USB", "awk -v RS= '/Ver= 3.00/ && !/hub/' /proc/bus/usb/devices | grep -E '^[TDPS]:'")
            t.led()

            t.say("data flows: 4 MiB read from the disk")
            router.out("echo 3 >/proc/sys/vm/drop_caches; dd if=/dev/sda of=/dev/null bs=64k "
                       "2>/dev/null")
            t.wait_led(r"trigger=timer")
            t.show("usbmon", "cat /proc/vexo_usbmon")
            t.led()

            t.say("the traffic stops")
            t.wait_led(r"trigger=none")
            t.led()

            t.say("the disk is unplugged (device_del disk)")
            router.monitor("device_del disk")
            t.wait_led(r"brightness=1")
            t.led()
            t.console()

            t.say("the user names the router Kitchen (nvram set DeviceURL=Kitchen; nvram commit)")
            router.out("nvram set DeviceURL=Kitchen; nvram commit")
            router.wait_console(r"^mdnspr .*'Kitchen'", t.seen)
            t.console(settle=1)
            t.show("store", STORED_NAME)

            t.say("the reset button is held (stand-in: reset-button)")
            router.out("reset-button")
            # The boot's store script finds the request that keeperd
            # committed, and loads and commits the factory settings.
            router.wait_console(r"^Starting keeperd: OK", t.seen, timeout=90)
            t.console(settle=2)
            router.reconnect()
            t.say("after the reboot: the factory settings, committed")
            t.show("store", STORED_NAME)
            t.show("nvram", "echo DeviceURL=$(nvram get DeviceURL)")
            t.say("done")
        finally:
            router.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
