#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keeperd-sim against the emulated router: the router's timeline
(router/timeline.py) is played on the router, the same events are given to
keeperd-sim, and the two must show the same ordered actions, compared
without times: commands, signals, syslog lines and LED states.

usage: test_fidelity.py IMAGE_DIR KEEPERD_SIM

On the router, keeperd runs with a shell of the test's (KEEPERD_SHELL),
which records what keeperd reads each cycle (the USB device list, the
traffic counter, and the LED as the cycle before left it) and hands it
over unchanged. keeperd-sim is given those readings before the same cycles,
and the timeline's other actions before the first cycle that came after
them. Needs root (the WAN peer lives in a network namespace)."""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "router"))
import routerlib  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test
INTERVAL = 3

LED = "/sys/class/leds/usb"
LED_STATE = (f"echo brightness=$(cat {LED}/brightness)"
             f" trigger=$(grep -o '\\[[a-z-]*\\]' {LED}/trigger | tr -d '[]')")
PLUG = "device_add usb-storage,bus=xhci.0,drive=usbd,id=disk"
UPTIME = "cut -d' ' -f1 /proc/uptime"

# keeperd's shell on the router (KEEPERD_SHELL): runs keeperd's command
# lines as /bin/sh does, but reads the USB files of the two pipelines
# itself, records what it read, with the LED as the cycle before left it,
# and gives keeperd just that. (BusyBox's sh runs its own cat whatever PATH
# says, so the shell is where keeperd's reads can be seen.)
READS = "/tmp/fidelity/reads.log"
SHELL = f"""#!/bin/sh
[ "$1" = -c ] || exec /bin/sh "$@"
up=$(cut -d' ' -f1 /proc/uptime)
case "$2" in
"cat /proc/bus/usb/devices | grep 'Ver=' | grep -v 'hub'")
    content=$(cat /proc/bus/usb/devices 2>/dev/null)
    n=$(printf '%s\\n' "$content" | grep 'Ver=' | grep -vc 'hub')
    t=$(grep -o '\\[[a-z-]*\\]' {LED}/trigger | tr -d '[]')
    d=$(cat {LED}/delay_on 2>/dev/null || echo -)
    echo "$up devices $n led $(cat {LED}/brightness) $t $d" >>{READS}
    printf '%s\\n' "$content" | grep 'Ver=' | grep -v 'hub'
    ;;
"cat /proc/vexo_usbmon")
    content=$(cat /proc/vexo_usbmon)
    echo "$up counter $content" >>{READS}
    printf '%s\\n' "$content"
    ;;
*) exec /bin/sh -c "$2" ;;
esac
"""


class Action:
    """One step of the timeline (TIMELINE follows router/timeline.py: a
    change there is a row here): what the test does on the router
    ("monitor" or "guest", a command), what it then waits for ("console",
    a pattern of a console line, or "led", a pattern of LED_STATE), and
    the event keeperd-sim gets for it (None when keeperd's own readings
    carry it, as the USB disk's do), and how long the test waits after
    that (settle, in seconds)."""

    def __init__(self, name, do, until, event=None, settle=0):
        self.name, self.do, self.until, self.event = name, do, until, event
        self.settle = settle


# The timeline's actions, as router/timeline.py plays them.
TIMELINE = [
    Action("the WAN cable is pulled", ("monitor", "set_link wan off"),
           ("console", r"^wan port link DOWN"), "wan down"),
    Action("the WAN cable is plugged in again", ("monitor", "set_link wan on"),
           ("console", r"^wan port link UP"), "wan up"),
    Action("a USB disk is plugged in", ("monitor", PLUG),
           ("led", r"brightness=0 trigger=none")),
    Action("data flows: 4 MiB read from the disk",
           ("guest", "echo 3 >/proc/sys/vm/drop_caches; dd if=/dev/sda of=/dev/null bs=64k "
                     "2>/dev/null"),
           ("led", r"trigger=timer")),
    Action("the traffic stops", None, ("led", r"trigger=none")),
    Action("the disk is unplugged", ("monitor", "device_del disk"), ("led", r"brightness=1")),
    # The announcer acts once more than 10 s have passed since it last did,
    # on the router's clock there and on keeperd-sim's virtual one, so the
    # two may restart mdnspr a cycle or two apart: the reset waits five
    # cycles, by when both have.
    Action("the user names the router Kitchen",
           ("guest", "nvram set DeviceURL=Kitchen; nvram commit"),
           ("console", r"^mdnspr .*'Kitchen'"), "set DeviceURL=Kitchen", settle=5 * INTERVAL),
    Action("the reset button is held", ("guest", "reset-button"),
           ("console", r"^Starting keeperd: OK"), "reset"),
]

# The programs keeperd runs that record themselves on the router's console
# ("[stand-in NAME] ARGS") and wait for their end. mdnspr is started in the
# background: its own line may come after later ones, so it is compared
# through keeperd's line that prints its command.
STANDINS = {"ipv6cmd", "vx_gpio", "rc", "vx_ipv6d", "v-exo_nmbd.sh"}

# keeperd's own console lines.
CONSOLE = [r"wan port link (UP|DOWN)", r"br0 ip is \S+", r"mdnspr .* &",
           r"Going to restore default", r"Factory reset not saved.*",
           r"Stop WPS LED abnormal blinking",
           r"\[restart_dns_daemon,\d+\]wan is connected, wait about 300s, restart dnsmasq daemon",
           r"Security mode has changed\."]

PRIORITIES = {"6": "info", "info": "info"}


def led_class(brightness, trigger, delay_on):
    """An LED state as compared: steady high, steady low, or blinking with
    the half period of its level."""
    if trigger == "timer":
        return f"blinking {delay_on} ms"
    return "steady high" if brightness not in ("0", "") else "steady low"


# How each side's lines become the compared actions, stream by stream.
# Router side: console lines, /var/log/messages, /var/log/udhcpc.log (the
# DHCP client's event script: a release is SIGUSR2's doing, a bound or
# renewed lease SIGUSR1's) and the LED states recorded each cycle.
def router_actions(console, messages, udhcpc, leds):
    streams = {"console": [], "syslog": [], "signals": [], "led": []}
    for line in console:
        m = re.match(r"^\[stand-in (\S+)\] ?(.*?)\s*$", line)
        if m and m.group(1) in STANDINS:
            streams["console"].append(f"run {m.group(1)} {m.group(2)}".rstrip())
        elif any(re.fullmatch(p, line) for p in CONSOLE):
            streams["console"].append(f"console {line}")
    for line in messages:
        m = re.search(r"\.(\w+) .*?(WAN Link (UP|DOWN))", line)
        if m:
            streams["syslog"].append(f"syslog {PRIORITIES.get(m.group(1), m.group(1))} "
                                     f"{m.group(2)}")
    for line in udhcpc:
        event = line.split(" ", 1)[0]
        if event == "deconfig":
            streams["signals"].append("udhcpc SIGUSR2")
        elif event in ("bound", "renew"):
            streams["signals"].append("udhcpc SIGUSR1")
    streams["led"] = dedupe(leds)
    return streams


# keeperd-sim side: its trace lines "H:MM:SS #CYCLE KIND TEXT".
def sim_actions(trace, udhcpc_pid):
    streams = {"console": [], "syslog": [], "signals": [], "led": []}
    led = None
    leds = []
    rebooted = False
    for line in trace:
        _, _, kind, text = (line.split(" ", 3) + [""])[:4]
        if kind == "console" and any(re.fullmatch(p, text) for p in CONSOLE):
            streams["console"].append(f"console {text}")
        elif kind in ("run", "eval"):
            words = shlex.split(text)
            if kind == "eval" and words and words[-1] == ">/dev/console":
                words = words[:-1]
            if words and words[-1] == "&":
                words = words[:-1]
            name = os.path.basename(words[0]) if words else ""
            if name in STANDINS:
                streams["console"].append(" ".join(["run", name] + words[1:]))
        elif kind == "syslog":
            priority, message = text.split(" ", 1)
            streams["syslog"].append(f"syslog {PRIORITIES.get(priority, priority)} "
                                     f"{message.replace(chr(92) + 'n', '').strip()}")
        elif kind == "signal" and text.split(" ")[0] == str(udhcpc_pid):
            streams["signals"].append(f"udhcpc {text.split(' ')[1]}")
        elif kind == "gpio" and not rebooted:
            words = text.split()
            if words[0] == "out":
                led = ("1" if int(words[2]) else "0", "none", "-")
            elif words[0] == "blink":
                level = int(words[2])
                led = ("0", "timer", str(1000 // level)) if level else ("0", "none", "-")
        elif kind == "pipe" and text.startswith("cat /proc/bus/usb/devices") and led:
            # As the router's cat records it: the LED as the cycle before
            # left it.
            if not rebooted:
                leds.append(led_class(*led))
        elif kind == "router":
            rebooted = True
    streams["led"] = dedupe(leds)
    return streams


def dedupe(states):
    out = []
    for s in states:
        if not out or out[-1] != s:
            out.append(s)
    return out


class Run:
    def __init__(self, router):
        self.router = router
        self.events = []       # (cycle it must come before, event)
        self.console_from = 0

    def uptime(self):
        return float(self.router.out(UPTIME).strip())

    def instrument(self):
        """Restarts keeperd with the recording shell."""
        r = self.router
        r.out("mkdir -p /tmp/fidelity && chmod 0755 /tmp/fidelity")
        # The control channel takes one line a command.
        lines = " ".join(shlex.quote(line) for line in SHELL.splitlines())
        r.out(f"printf '%s\\n' {lines} >/tmp/fidelity/sh && chmod 0755 /tmp/fidelity/sh")
        r.out("grep -v '^KEEPERD_SHELL=' /etc/default/keeperd >/tmp/fidelity/default; "
              "echo KEEPERD_SHELL=/tmp/fidelity/sh >>/tmp/fidelity/default; "
              "cat /tmp/fidelity/default >/etc/default/keeperd")
        # The DHCP client's lease events from here on are keeperd's doing.
        r.wait_guest("cat /var/log/udhcpc.log", r"^bound ", 30)
        r.out("/etc/init.d/S95keeperd stop >/dev/null; : >/var/log/udhcpc.log; "
              f": >{READS}")
        self.console_from = len(r.console())
        self.syslog_from = int(r.out("wc -c </var/log/messages").strip() or 0)
        self.settings = r.out("nvram show")
        self.pid = r.out("cat /var/run/udhcpc0.pid").strip()
        self.wan_address = r.out("ifconfig eth0 | sed -n 's/.*inet addr:\\([0-9.]*\\).*/\\1/p'")
        r.out("/etc/init.d/S95keeperd start >/dev/null")
        if not r.wait_guest(f"cat {READS}", r"devices", 30):
            raise RuntimeError("keeperd never read the USB device list")

    def play(self, action):
        r = self.router
        since = len(r.console())
        if action.do:
            kind, command = action.do
            if kind == "monitor":
                r.monitor(command)
            else:
                r.out(command, timeout=60)
        done = self.uptime()
        kind, pattern = action.until
        if kind == "console":
            found = r.wait_console(pattern, since, timeout=90)
        else:
            found = r.wait_guest(LED_STATE, pattern, 30)
        if not found:
            raise RuntimeError(f"{action.name}: no {kind} {pattern!r}")
        if action.event:
            self.events.append((done, action.event))
        time.sleep(action.settle)

    def reads(self):
        lines = self.router.out(f"cat {READS}").splitlines()
        return [line.split() for line in lines if line.strip()]


def events_file(run, reads):
    """The events for keeperd-sim: the router's settings, keeperd's
    readings before their cycles, the timeline's actions before the first
    cycle after them, and the end two cycles after the reboot."""
    cycles = [float(r[0]) for r in reads if r[1] == "devices"]
    lines = []
    settings = {}
    for setting in run.settings.splitlines():
        if "=" in setting:
            lines.append((1, f"set {setting}"))
            name, value = setting.split("=", 1)
            settings[name] = value
    lines.append((1, f"interface br0 address {settings.get('lan_ipaddr', '192.168.1.1')}"))
    # virtio-net reports no speed, which the old ETHTOOL_GSET shows as 65535.
    address = run.wan_address.strip() or "none"
    lines.append((1, f"interface eth0 speed 65535 address {address}"))
    lines.append((1, f"dhcp-client {run.pid}"))
    lines.append((1, "wan up"))
    # Before cycle k, the readings of cycle k.
    cycle = 0
    plugged = False
    counter = None
    for r in reads:
        if r[1] == "devices":
            cycle += 1
            present = r[2] != "0"
            if present != plugged:
                lines.append((cycle, "usb plug" if present else "usb unplug"))
                plugged = present
        elif r[1] == "counter":
            value = r[2] if len(r) > 2 else "0"
            if value != counter:
                lines.append((cycle, f"usb counter {value}"))
                counter = value
    # Each action waited for what the one before brought about in some
    # cycle, so its own event comes at least a cycle later, also when it
    # came before that cycle's USB reading, whose time a cycle carries.
    last = 0
    for done, event in run.events:
        k = max(1 + sum(1 for t in cycles if t <= done), last + 1)
        lines.append((k, event))
        last = k
        if event == "reset":
            reset_cycle = k
    lines.sort(key=lambda item: item[0])
    out = []
    for k, event in lines:
        time_of = 0 if k <= 1 else INTERVAL * (k - 1) - 1
        out.append(f"{time_of} {event}")
    # The router's boot after the reset loads the factory settings in place
    # of every setting (S10nvram): for keeperd-sim, the boot's doing is
    # events of their own, after the reboot that ends the reset's cycle
    # (its 2-second pause) and before keeperd's first cycle after it.
    factory = routerlib.factory_settings()
    boot = INTERVAL * (reset_cycle - 1) + 3
    for name in sorted((set(settings) | {"DeviceURL", "restore_defaults"}) - set(factory)):
        out.append(f"{boot} unset {name}")
    for name, value in factory.items():
        out.append(f"{boot} set {name}={value}")
    out.append(f"{INTERVAL * (reset_cycle + 2) + 1} end")
    return "\n".join(out) + "\n"


def compare(router_streams, sim_streams):
    failures = []
    for stream in router_streams:
        a, b = router_streams[stream], sim_streams[stream]
        if a != b:
            failures.append(f"{stream}: the router showed\n    " + "\n    ".join(a) +
                            "\n  keeperd-sim showed\n    " + "\n    ".join(b))
        else:
            print(f"ok: {stream}, {len(a)} actions: " + "; ".join(a))
    return failures


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    image, keeperd_sim = sys.argv[1], sys.argv[2]
    reason = routerlib.skip_reason()
    if reason:
        print(f"SKIP: {reason}")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="router-fidelity.") as tmp:
        routerlib.make_store(os.path.join(tmp, "store.img"), routerlib.factory_settings())
        router = routerlib.Router(image, tmp)
        try:
            print(f"boot: {router.start():.1f} s")
            router.wait_console(r"^br0 ip is", timeout=30)
            run = Run(router)
            run.instrument()
            for action in TIMELINE:
                if action.event == "reset":
                    # Read what the router's RAM loses at the reboot first.
                    reads = run.reads()
                    messages = router.out(f"tail -c +{run.syslog_from + 1} /var/log/messages")
                    udhcpc = router.out("cat /var/log/udhcpc.log")
                    # The LED as the last cycle left it; the recorded ones
                    # are each cycle's before.
                    last_led = router.out(
                        f"echo $(cat {LED}/brightness) "
                        f"$(grep -o '\\[[a-z-]*\\]' {LED}/trigger | tr -d '[]') "
                        f"$(cat {LED}/delay_on 2>/dev/null || echo -)").split()
                    run.reset_console = len(router.console())
                started = time.monotonic()
                run.play(action)
                print(f"ok: {action.name} ({time.monotonic() - started:.1f} s)")
            router.reconnect()
            router.wait_console(r"^br0 ip is", run.reset_console, 30)
            time.sleep(2 * INTERVAL)
            console = router.console()[run.console_from:].splitlines()
        except Exception as e:  # the machine itself failed: show its console
            print(f"FAIL: {e}")
            print("---- console (last lines)\n" + "\n".join(router.console().splitlines()[-40:]))
            return 1
        finally:
            router.stop()

        events = events_file(run, reads)
        with open(os.path.join(tmp, "timeline.events"), "w") as f:
            f.write(events)
        sim = subprocess.run([keeperd_sim, os.path.join(tmp, "timeline.events")],
                             capture_output=True, text=True)
        if sim.returncode != 0:
            print(f"FAIL: keeperd-sim: {sim.stderr}\n---- events\n{events}")
            return 1
        # The first reading shows the LED before keeperd's first cycle.
        leds = [led_class(r[4], r[5], r[6]) for r in reads if r[1] == "devices"][1:]
        leds.append(led_class(*last_led))
        router_streams = router_actions(console, messages.splitlines(), udhcpc.splitlines(),
                                        leds)
        sim_streams = sim_actions(sim.stdout.splitlines(), run.pid)
        failures = compare(router_streams, sim_streams)
        if failures:
            print("FAIL: keeperd-sim and the router differ\n  " + "\n  ".join(failures))
            print("---- events\n" + events)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
