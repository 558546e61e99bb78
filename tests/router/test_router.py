#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""keeperd end to end on the emulated ARM router (qemu-system-arm, TCG).

usage: test_router.py IMAGE_DIR GROUP

Boots the router once for a group of scenarios and plays the group's table:
each step's action, then the console lines, syslog lines and guest files it
must bring. Needs root (the WAN peer lives in a network namespace)."""

import hashlib
import os
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "router"))
import routerlib  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test

LED = "/sys/class/leds/usb"
# While the timer runs, brightness follows the blink, so it reads 0 or 1.
LED_STATE = f"echo $(cat {LED}/brightness) $(cat {LED}/trigger | grep -o '\\[[a-z-]*\\]')"
PLUG = "device_add usb-storage,bus=xhci.0,drive=usbd,id=disk"
# Reads 512 KiB from the disk past the page cache: one cycle's traffic of at
# most 1 MiB, which blinks at level 6 (166 ms).
TRAFFIC = "echo 3 >/proc/sys/vm/drop_caches; dd if=/dev/sda of=/dev/null bs=64k count=8 2>/dev/null"
# The wall clock in 64-bit seconds, which BusyBox's date can't show past 2038.
CLOCK = "echo $(( $(awk '/^btime/ {print $2}' /proc/stat) + $(cut -d. -f1 /proc/uptime) ))"
SAME_PID = '[ "$(cat /var/run/keeperd.pid)" = "$(pidof keeperd)" ] && echo running'
STORE = "tr '\\0' '\\n' </var/lib/nvram/nvram"
# keeperd's memory check: the pipeline it reads mdnspr's memory size from,
# and that size (VSZ, KiB) as the kernel gives it.
MEMORY_FIGURE = "ps | grep ' mdnspr ' | grep -v grep | awk '{print $3}'"
MDNSPR_VSZ = "awk '/^VmSize:/ {print $2}' /proc/$(pidof mdnspr)/status"
# The router's kernel traces the exits of ps. Once keeperd's steady clock
# has moved on an hour, the only ps on the router is the one of keeperd's
# memory check, so its exit tells that the check has read its figure.
TRACE = "/sys/kernel/debug/tracing"
TRACE_PS_EXITS = (f"echo 0 >{TRACE}/tracing_on; echo >{TRACE}/trace; "
                  f"echo 'comm == \"ps\"' >{TRACE}/events/sched/sched_process_exit/filter; "
                  f"echo 1 >{TRACE}/events/sched/sched_process_exit/enable; "
                  f"echo 1 >{TRACE}/tracing_on")
PS_EXITS = f"grep -c 'sched_process_exit: comm=ps ' {TRACE}/trace"
# keeperd's steady clock moved forward by SECONDS (router/src/clockahead.c).
CLOCK_AHEAD = "echo {} >/var/run/clockahead"
ANNOUNCED = r"^mdnspr 192\.168\.1\.1 'Yesterday' 'Yesterday' _http\._tcp\. 80 &$"
FACTORY = routerlib.factory_settings()
# The factory settings as nvram show prints them, and as sorted lines.
FACTORY_SHOW = r"\A" + re.escape(routerlib.show_text(FACTORY)) + r"\Z"
FACTORY_SORTED = (r"\A" + re.escape("".join(sorted(f"{k}={v}\n" for k, v in FACTORY.items())))
                  + r"\Z")


class Step:
    """action: list of ("monitor"|"guest"|"sleep"|"until"|"reconnect",
    argument), where "until" waits for (guest command, pattern); console and
    syslog: patterns of lines that must appear after the action; files: pairs
    (guest command, pattern its output must match, or "!pattern" it must not
    match)."""

    def __init__(self, name, action=(), console=(), syslog=(), files=(), timeout=30):
        self.name, self.action, self.console = name, action, console
        self.syslog, self.files, self.timeout = syslog, files, timeout


# The board check that the boot runs before keeperd starts: nothing fails.
BOARD_CHECKED = [("cat /var/log/keeperd-check", r"^keeperd --check: \d+ ok, \d+ warn, 0 fail$"),
                 ("grep -c '^fail ' /var/log/keeperd-check", "^0$")]

STATIC = {
    "settings": {"wan_proto": "static", "wan0_proto": "static", "wan0_ipaddr": "10.0.2.15",
                 "DeviceURL": "Bob's router"},
    "steps": [
        Step("init starts keeperd at boot; /tmp/ppp is root's, mode 0755",
             console=[r"^Starting keeperd: OK$"],
             files=[(SAME_PID, "^running$"), (LED_STATE, r"^1 \[none\]$"),
                    ("ls -ld /tmp/ppp", r"^drwxr-xr-x +\d+ root +root ")] + BOARD_CHECKED),
        Step("/tmp/ppp: another user can't plant a PPP link file there",
             action=[("guest", "su -s /bin/sh nobody -c 'touch /tmp/ppp/link.ppp0' "
                      ">/tmp/ppp-plant.out 2>&1")],
             files=[("cat /tmp/ppp-plant.out", "Permission denied"),
                    ("ls -A /tmp/ppp | wc -l", "^0$")]),
        Step("the announcer starts with the device name",
             console=[r"br0 ip is 192\.168\.1\.1$",
                      r"^mdnspr 192\.168\.1\.1 'Bob'\\''s router' 'Bob'\\''s router' _http\._tcp\. 80 &$"],
             files=[("cat /var/log/standins.log",
                     r"^mdnspr 192\.168\.1\.1 Bob's router Bob's router _http\._tcp\. 80$"),
                    ("pidof mdnspr", r"^\d+$")]),
        Step("ps: the third column is mdnspr's memory size in KiB, 4 digits, which keeperd's "
             "memory check reads whole",
             files=[("ps | head -n 1", r"\A  PID USER       VSZ STAT COMMAND$"),
                    (MEMORY_FIGURE, r"\A\d{4}\n\Z"),
                    (f'[ "$({MEMORY_FIGURE})" = "$({MDNSPR_VSZ})" ] && echo same', "^same$")]),
        Step("a name change restarts the announcer",
             action=[("guest", "nvram set DeviceURL=Kitchen")],
             console=[r"^mdnspr 192\.168\.1\.1 'Kitchen' 'Kitchen' _http\._tcp\. 80 &$"],
             files=[("cat /var/log/standins.log", r"^mdnspr got SIGTERM$"),
                    ("cat /var/log/standins.log", r"^mdnspr 192\.168\.1\.1 Kitchen Kitchen")]),
        Step("clock set back a day: a name change is still acted on within 15 s",
             action=[("guest", "date -s @$(( $(date +%s) - 86400 )) >/dev/null; "
                      "nvram set DeviceURL=Yesterday")],
             console=[ANNOUNCED],
             timeout=15),
        Step("WAN static: cable pulled",
             action=[("monitor", "set_link wan off")],
             console=[r"^wan port link DOWN$", r"^\[stand-in ipv6cmd\] -d -c 0$"],
             syslog=[r"WAN Link DOWN"],
             files=[("ifconfig eth0", "!inet addr"), ("route -n", r"!^0\.0\.0\.0 ")]),
        Step("WAN static: cable plugged",
             action=[("monitor", "set_link wan on")],
             console=[r"^wan port link UP$", r"^\[stand-in ipv6cmd\] -d -c 1800$"],
             syslog=[r"WAN Link UP"],
             files=[("ifconfig eth0", r"inet addr:10\.0\.2\.15 .*Mask:255\.255\.255\.0"),
                    ("route -n", r"^0\.0\.0\.0 +10\.0\.2\.1 +0\.0\.0\.0 +UG ")]),
        Step("USB: a disk plugged in is attached and idle",
             action=[("monitor", PLUG)],
             files=[("cat /proc/bus/usb/devices", r"Ver= 3\.00"),
                    (LED_STATE, r"^0 \[none\]$")]),
        Step("USB: traffic blinks the LED at its level",
             action=[("guest", TRAFFIC)],
             files=[(LED_STATE + f"; cat {LED}/delay_on {LED}/delay_off",
                     r"^[01] \[timer\]\n166\n166$")], timeout=15),
        Step("USB: no traffic, no blinking, idle level",
             files=[(LED_STATE, r"^0 \[none\]$")]),
        Step("USB: the disk unplugged gives the no-device level",
             action=[("monitor", "device_del disk")],
             files=[(LED_STATE, r"^1 \[none\]$")]),
        Step("USB: a disk unplugged while the LED blinks gives the steady no-device level",
             action=[("monitor", PLUG), ("until", (LED_STATE, r"^0 \[none\]$")),
                     ("guest", TRAFFIC), ("until", (LED_STATE, r"^[01] \[timer\]$")),
                     ("monitor", "device_del disk")],
             files=[(LED_STATE, r"^1 \[none\]$")]),
        Step("memory check: keeperd started again with its steady clock movable and a status "
             "record, mdnspr afresh",
             action=[("guest", "/etc/init.d/S95keeperd stop >/tmp/keeperd.stop 2>&1; killall mdnspr; "
                      "echo LD_PRELOAD=/usr/lib/clockahead.so >>/etc/default/keeperd; "
                      "echo KEEPERD_STATUS=/var/run/keeperd.status >>/etc/default/keeperd"),
                     ("until", ("pidof mdnspr || echo none", "^none$")),
                     ("guest", "/etc/init.d/S95keeperd start >/tmp/keeperd.start")],
             console=[r"^br0 ip is 192\.168\.1\.1$", ANNOUNCED],
             files=[("cat /tmp/keeperd.stop /tmp/keeperd.start",
                     r"\AStopping keeperd: OK\nStarting keeperd: OK\n\Z"),
                    ("tr '\\0' '\\n' </proc/$(pidof keeperd)/environ",
                     "^LD_PRELOAD=/usr/lib/clockahead.so$"),
                    ("pidof mdnspr", r"\A\d+\n\Z")]),
        Step("memory check: an hour on, keeperd reads mdnspr's memory size",
             action=[("guest", f"{TRACE_PS_EXITS}; pidof mdnspr >/tmp/mdnspr.pid; "
                      f"{MDNSPR_VSZ} >/tmp/mdnspr.vsz; {CLOCK_AHEAD.format(3600)}"),
                     ("until", (PS_EXITS, "^[1-9]"))],
             files=[("cat /tmp/mdnspr.vsz", r"\A\d{4}\n\Z")]),
        Step("memory check: mdnspr takes 64 KiB more and keeps it",
             action=[("guest", "kill -USR1 $(cat /tmp/mdnspr.pid)")],
             files=[("cat /var/log/standins.log", "^mdnspr got SIGUSR1: holds 64 KiB more$"),
                    (f"echo $(( $({MDNSPR_VSZ}) - $(cat /tmp/mdnspr.vsz) ))", "^64$")]),
        Step("memory check: at the next hourly check keeperd kills mdnspr and starts it again",
             action=[("guest", CLOCK_AHEAD.format(7200))],
             console=[r"^br0 ip is 192\.168\.1\.1$", ANNOUNCED],
             files=[("pidof mdnspr", r"\A\d+\n\Z"),
                    ('p=$(cat /tmp/mdnspr.pid); [ "$(pidof mdnspr)" != "$p" ] && '
                     '[ ! -e /proc/$p ] && echo new', "^new$"),
                    ("grep ^announce= /var/run/keeperd.status",
                     r"^announce=memory growth: 'Yesterday' at 192\.168\.1\.1 @\d+$")]),
        Step("2038: the clock crosses 2038-01-19 03:14:08 UTC",
             action=[("guest", "date -u -s '2038-01-19 03:13:58' >/dev/null"), ("sleep", 15)],
             files=[(CLOCK, r"^21474836[5-9]\d$|^2147483[7-9]\d\d$|^214748[4-9]\d+$"),
                    (SAME_PID, "^running$")]),
        Step("2038: keeperd still restarts the announcer on a name change",
             action=[("guest", "nvram set DeviceURL=After2038")],
             console=[r"^mdnspr 192\.168\.1\.1 'After2038' 'After2038' _http\._tcp\. 80 &$"],
             files=[(SAME_PID, "^running$")]),
    ],
}

DHCP = {
    "settings": {},
    "steps": [
        Step("WAN dhcp: udhcpc holds a lease from the peer",
             files=[("cat /var/log/udhcpc.log", r"^bound 10\.0\.2\.\d+ eth0$"),
                    ("ifconfig eth0", r"inet addr:10\.0\.2\.")] + BOARD_CHECKED),
        Step("WAN dhcp: cable pulled, udhcpc releases the lease",
             action=[("guest", ": >/var/log/udhcpc.log"), ("monitor", "set_link wan off")],
             console=[r"^wan port link DOWN$"],
             syslog=[r"WAN Link DOWN"],
             files=[("cat /var/log/udhcpc.log", r"^deconfig  eth0$"),
                    ("ifconfig eth0", "!inet addr")]),
        Step("WAN dhcp: cable plugged, udhcpc renews",
             action=[("guest", ": >/var/log/udhcpc.log"), ("monitor", "set_link wan on")],
             console=[r"^wan port link UP$"],
             syslog=[r"WAN Link UP"],
             files=[("cat /var/log/udhcpc.log", r"^bound 10\.0\.2\.\d+ eth0$"),
                    ("ifconfig eth0", r"inet addr:10\.0\.2\.")]),
        Step("WAN dhcp: a stale pid file naming pid 1 signals nobody, init stays up",
             action=[("guest", "cp /var/run/udhcpc0.pid /tmp/udhcpc0.pid.saved; "
                      "echo 1 >/var/run/udhcpc0.pid; : >/var/log/udhcpc.log"),
                     ("monitor", "set_link wan off")],
             console=[r"^wan port link DOWN$"],
             files=[("cat /var/log/udhcpc.log", "!deconfig"), ("cat /proc/1/comm", "^init$"),
                    (SAME_PID, "^running$")]),
        Step("WAN dhcp: the real pid file back, the cable plugged, udhcpc renews",
             action=[("guest", "cp /tmp/udhcpc0.pid.saved /var/run/udhcpc0.pid"),
                     ("monitor", "set_link wan on")],
             console=[r"^wan port link UP$"],
             # The lease was never released, so udhcpc renews the one it holds.
             files=[("cat /var/log/udhcpc.log", r"^(bound|renew) 10\.0\.2\.\d+ eth0$")]),
        Step("WPS: a FIFO that nobody planted at the flag is no flag and blocks nothing",
             action=[("guest", "nvram set wps_proc_status=1; "
                      "su -s /bin/sh nobody -c 'mkfifo -m 666 /tmp/wps_running'")],
             console=[r"^Stop WPS LED abnormal blinking$"],
             files=[("ls -l /tmp/wps_running", r"^p.* nobody "),
                    ("nvram show | grep -c wps_proc_status", "^0$"), (SAME_PID, "^running$")]),
        Step("DNS: dnsmasq restarted after 102 connected cycles (interval 0)",
             action=[("guest", "pidof dnsmasq >/tmp/dnsmasq.before; "
                      "sed -i 's/^KEEPERD_ARGS=.*/KEEPERD_ARGS=0/' /etc/default/keeperd; "
                      "/etc/init.d/S95keeperd restart >/dev/null")],
             console=[r"^\[restart_dns_daemon,\d+\]wan is connected, wait about 300s, "
                      r"restart dnsmasq daemon$"],
             files=[('p=$(pidof dnsmasq); [ -n "$p" ] && [ "$p" != "$(cat /tmp/dnsmasq.before)" ] '
                     "&& echo new", "^new$")], timeout=180),
        Step("keeperd's resident memory and CPU time over those cycles",
             action=[("measure", "after about 102 cycles at interval 0")]),
        Step("factory reset: before it, the user changes a setting and adds one",
             action=[("guest", "nvram set DeviceURL=Changed; nvram set user_note=mine; "
                      "nvram commit")],
             console=[r"^mdnspr 192\.168\.1\.1 'Changed' 'Changed' _http\._tcp\. 80 &$"],
             files=[(STORE, "^DeviceURL=Changed$"), (STORE, "^user_note=mine$")]),
        Step("factory reset: message, vx_gpio, commit, reboot; the boot finds the request "
             "and loads and commits the factory settings",
             action=[("guest", "sed -i 's/^KEEPERD_ARGS=.*/KEEPERD_ARGS=3/' /etc/default/keeperd; "
                      "/etc/init.d/S95keeperd restart >/dev/null; reset-button")],
             console=[r"^Going to restore default$", r"^\[stand-in vx_gpio\] blink 3 0$",
                      r"^nvram: factory reset requested: factory settings loaded and committed$",
                      r"^Starting keeperd: OK$"],
             timeout=90),
        Step("factory reset: after the boot, the store and its committed copy hold the "
             "factory settings alone, the request gone",
             action=[("reconnect", "")],
             files=[("nvram show", FACTORY_SHOW), (STORE + " | sort", FACTORY_SORTED),
                    ("nvram get DeviceURL", "^router$"),
                    ("nvram get restore_defaults; echo status $?", r"\Astatus 1$"),
                    ("ls /var/lib/nvram", "!broken"), (SAME_PID, "^running$"),
                    # The log is this boot's: the announcer has the factory name.
                    ("cat /var/log/standins.log", r"^mdnspr 192\.168\.1\.1 router router "),
                    ("cat /var/log/standins.log", "!Changed")]),
    ],
}

# A committed copy that the store rejects: the factory settings, then a
# record cut short, as a write that never finished would leave it.
BROKEN_COPY = routerlib.store_bytes(FACTORY) + b"DeviceURL=Bob's rou"
BROKEN_MD5 = hashlib.md5(BROKEN_COPY).hexdigest()
# Power cuts while the counter loop commits, each followed by a boot on the
# same store disk: one at a random moment of the loop's period, two at
# random writes to the store disk, among the first and the last writes of a
# commit, so that the cuts land on different steps of the commit.
CUTS = [(random.random(), False), (random.random() / 2, True), (0.5 + random.random() / 2, True)]
STORE_GROUP = {
    "committed": BROKEN_COPY,
    "steps": [
        Step("broken committed copy: kept as nvram.broken, the factory settings loaded and "
             "committed",
             console=[r"^nvram: committed copy rejected \(Bad message\), kept as "
                      r"/var/lib/nvram/nvram\.broken: factory settings loaded and committed$",
                      r"^Starting keeperd: OK$"],
             files=[("md5sum /var/lib/nvram/nvram.broken", f"^{BROKEN_MD5} "),
                    ("nvram show", FACTORY_SHOW), (STORE + " | sort", FACTORY_SORTED)]
             + BOARD_CHECKED),
        Step("broken committed copy: the network comes up with the factory settings",
             console=[r"^br0 ip is 192\.168\.1\.1$"],
             files=[("ifconfig br0", r"inet addr:192\.168\.1\.1 "),
                    ("cat /var/log/udhcpc.log", r"^bound 10\.0\.2\.\d+ eth0$")]),
    ] + [Step(f"power cut {i + 1} of {len(CUTS)} during the commit loop: after the next boot "
              "the committed copy parses and holds the last value printed or the next, and "
              "nothing else changed", action=[("powercut", cut)], timeout=120)
         for i, cut in enumerate(CUTS)],
}

GROUPS = {"static": STATIC, "dhcp": DHCP, "store": STORE_GROUP}


def check_files(router, files, timeout):
    failures = []
    for command, pattern in files:
        negate = pattern.startswith("!")
        rx = pattern[1:] if negate else pattern
        deadline = time.monotonic() + timeout
        while True:
            out = router.out(command)
            found = re.search(rx, out, re.M) is not None
            if found != negate:
                break
            if time.monotonic() > deadline:
                failures.append(f"{command!r} gave {out!r}, expected {pattern!r}")
                break
            time.sleep(0.5)
    return failures


def measure(router, label):
    """Prints keeperd's resident memory and CPU time (its own, and that of the
    commands it waited for), read in the guest."""
    pid = router.out("pidof keeperd").strip()
    rss = router.out(f"grep VmRSS /proc/{pid}/status").split()[1]
    # utime, stime, cutime and cstime in clock ticks of 1/100 s.
    ticks = [int(t) for t in router.out(f"cat /proc/{pid}/stat").rsplit(")", 1)[1].split()[11:15]]
    print(f"measure: keeperd {label}: VmRSS {rss} kB, CPU {ticks[0] + ticks[1]} ticks own, "
          f"{ticks[2] + ticks[3]} ticks in the commands it ran")


def play(router, step):
    # A step without an action looks at everything since the boot.
    since = len(router.console()) if step.action else 0
    syslog_since = int(router.out("wc -c </var/log/messages").strip() or 0)
    for kind, argument in step.action:
        if kind == "monitor":
            router.monitor(argument)
        elif kind == "guest":
            router.out(argument, timeout=60)
        elif kind == "sleep":
            time.sleep(argument)
        elif kind == "until":
            command, pattern = argument
            if router.wait_guest(command, pattern, step.timeout) is None:
                return [f"{command!r} never gave {pattern!r}"]
        elif kind == "measure":
            measure(router, argument)
        elif kind == "powercut":
            return power_cut(router, argument)
        elif kind == "reconnect":
            router.reconnect()
            syslog_since = 0
    failures = []
    for pattern in step.console:
        m = router.wait_console(pattern, since, step.timeout)
        if m is None:
            failures.append(f"console: no line {pattern!r}")
        else:
            since = m.end()
    for pattern in step.syslog:
        if router.wait_guest(f"tail -c +{syslog_since + 1} /var/log/messages", pattern,
                             step.timeout) is None:
            failures.append(f"syslog: no line {pattern!r}")
    failures += check_files(router, step.files, step.timeout)
    return failures


def power_cut(router, cut):
    phase, on_write = cut
    step, failures, last, period, writes, after, seen = routerlib.power_cut_round(
        router, phase, on_write, FACTORY)
    print(f"    cut {after * 1000:.0f} ms and {seen} writes to the store disk after counter {last} "
          f"was printed (a loop: {period * 1000:.0f} ms, {writes:.1f} writes): {step or 'FAIL'}")
    return failures


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in GROUPS:
        print(__doc__)
        return 2
    image, group = sys.argv[1], GROUPS[sys.argv[2]]
    reason = routerlib.skip_reason()
    if reason:
        print(f"SKIP: {reason}")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="router-test.") as run:
        settings = routerlib.factory_settings()
        settings.update(group.get("settings", {}))
        routerlib.make_store(os.path.join(run, "store.img"), settings, group.get("committed"))
        router = routerlib.Router(image, run)
        failed = 0
        try:
            seconds = router.start()
            print(f"boot: control channel answered after {seconds:.1f} s")
            print("board check at boot:\n" + router.out("grep -v '^ok ' /var/log/keeperd-check"))
            for step in group["steps"]:
                started = time.monotonic()
                failures = play(router, step)
                took = time.monotonic() - started
                print(f"{'ok' if not failures else 'FAIL'}: {step.name} ({took:.1f} s)")
                for f in failures:
                    print(f"    {f}")
                failed += bool(failures)
            pid = router.out("pidof keeperd").strip()
            print("keeperd: " + router.out(f"grep -E 'VmRSS' /proc/{pid}/status").strip())
        except Exception as e:  # the machine itself failed: show its console
            print(f"FAIL: {e}")
            failed += 1
        finally:
            if failed:
                print("---- console (last lines)\n" + "\n".join(router.console().splitlines()[-40:]))
            router.stop()
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
