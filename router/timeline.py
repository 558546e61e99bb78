#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""usage: router/timeline.py [IMAGE_DIR]   (default build/router)

The router's main job as a timeline: boots the emulated router that
router/build.sh built in IMAGE_DIR, lets keeperd run, and shows what it does
while the WAN cable is pulled and plugged, a USB disk comes with traffic,
and a factory reset reboots the machine.
The boot prints one line with its time ("boot 9.8 s"). When it fails, the
ends of the machine's console and of boot.sh's output are shown; the logs
are kept in IMAGE_DIR/timeline."""

import os
import shutil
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


def took(seconds):
    return f"{seconds:.1f} s" if seconds < 10 else f"{seconds:.0f} s"


def boot(router, keep):
    """Boots the router: prints the boot's line, or what went wrong and the
    ends of the logs, which are copied to the folder keep. Gives whether
    the router is up."""
    started = time.monotonic()
    try:
        seconds = router.start()
        if router.wait_console(r"^Starting keeperd: OK", timeout=0):
            print(f"boot {took(seconds)}", flush=True)
            return True
        error = "keeperd was not started"
    except (OSError, RuntimeError) as e:
        error = str(e).splitlines()[0]
    print(f"boot failed after {took(time.monotonic() - started)}: {error}", file=sys.stderr)
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep)
    for name in ("boot.out", "console.log"):
        if not os.path.exists(os.path.join(router.run, name)):
            continue
        path = shutil.copy(os.path.join(router.run, name), keep)
        for line in router.tail(name, 25).splitlines():
            print(f"    {line}", file=sys.stderr)
        print(f"the whole log: {path}", file=sys.stderr)
    return False


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    if len(sys.argv) > 2 or len(sys.argv) > 1 and sys.argv[1].startswith("-"):
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    image = sys.argv[1] if len(sys.argv) > 1 else os.path.join(routerlib.ROOT, "build", "router")
    with tempfile.TemporaryDirectory(prefix="router.") as run:
        router = routerlib.Router(image, run)
        t = Timeline(router)
        try:
            if not boot(router, os.path.join(image, "timeline")):
                return 1
            t.say("the router is up (qemu-system-arm, TCG)")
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
