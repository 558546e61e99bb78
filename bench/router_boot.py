#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""usage: bench/router_boot.py [-n ROUNDS] [IMAGE_DIR]

Boots the emulated router ROUNDS times (default 5), each on a new store disk
that holds the factory settings, and says where the time goes from starting
router/boot.sh to keeperd's first cycle (its first console line, "br0 ip
is ..."), one line per boot and the medians:

  qemu      until the kernel's clock starts: QEMU starts and loads the
            kernel, which unpacks itself when it is compressed
  kernel    the kernel's own start, until it runs /init (dmesg)
  S00boot   file systems and applets, then the kernel modules
  S01..S40  each start script (/var/log/boot.times)
  keeperd   from S95keeperd's start to keeperd's first cycle
  total     from starting router/boot.sh to keeperd's first cycle
  ready     from starting router/boot.sh until S95keeperd has said that
            keeperd runs (a second after its start) and the control channel
            answers, as the router tests wait for it

The host's times are matched to the guest's clock through one reading of
/proc/uptime over the control channel (within a few milliseconds). An image
whose start scripts write no /var/log/boot.times (older ones) is shown with
all of its start scripts as one column. IMAGE_DIR is what router/build.sh
built (default build/router). The load average before and after is printed:
the machine is shared, so the figures are only comparable under the same
load."""

import os
import re
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "router"))
import routerlib  # noqa: E402

FIRST_CYCLE = re.compile(rb"^br0 ip is ", re.M)


def boot_once(image):
    """One boot: gives the phases as [(name, seconds)], in order."""
    with tempfile.TemporaryDirectory(prefix="router-boot.") as run:
        routerlib.make_store(os.path.join(run, "store.img"), routerlib.factory_settings())
        router = routerlib.Router(image, run)
        failure = []
        ready = []


        def start():
            try:
                router.start()
                ready.append(time.monotonic())
            except Exception as e:  # reported by the main thread
                failure.append(e)

        launched = time.monotonic()
        thread = threading.Thread(target=start)
        thread.start()
        # keeperd's first line, as the host sees it arrive in the console log.
        console = os.path.join(run, "console.log")
        first_cycle = None
        while first_cycle is None and thread.is_alive():
            try:
                with open(console, "rb") as f:
                    if FIRST_CYCLE.search(f.read()):
                        first_cycle = time.monotonic()
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        thread.join()
        try:
            if failure:
                raise failure[0]
            if first_cycle is None:
                with open(console, "rb") as f:
                    if not FIRST_CYCLE.search(f.read()):
                        raise RuntimeError("keeperd printed no first line")
                first_cycle = time.monotonic()
            before = time.monotonic()
            uptime = float(router.out("cat /proc/uptime").split()[0])
            kernel_zero = (before + time.monotonic()) / 2 - uptime
            dmesg = router.out("dmesg")
            times = router.out("cat /var/log/boot.times 2>/dev/null")
        finally:
            router.stop()

    run_init = float(re.search(r"^\[\s*([\d.]+)\] Run /init", dmesg, re.M).group(1))
    cycle = first_cycle - kernel_zero
    phases = [("qemu", kernel_zero - launched), ("kernel", run_init)]
    scripts = [line.split() for line in times.splitlines() if len(line.split()) == 3]
    marks = {name: (start, end) for name, start, end in scripts}
    if "modules" in marks and "S95keeperd" in marks:
        modules_start, modules_end = (float(t) for t in marks["modules"])
        phases.append(("S00boot", float(marks["S00boot"][1]) - run_init))
        phases.append(("  modules", modules_end - modules_start))
        for name, start, end in scripts:
            if name not in ("modules", "S00boot", "S95keeperd"):
                phases.append((name, float(end) - float(start)))
        phases.append(("keeperd", cycle - float(marks["S95keeperd"][0])))
    else:
        phases.append(("scripts", cycle - run_init))
    phases.append(("total", first_cycle - launched))
    phases.append(("ready", ready[0] - launched))
    return phases


def main():
    args = routerlib.bench_arguments(__doc__, 5)
    print(f"load average before: {routerlib.load_average()}", flush=True)
    rows = []
    for n in range(args.rounds):
        phases = boot_once(args.image)
        if not rows:
            widths = [max(len(name.strip()), 5) + 2 for name, _ in phases]
            print("boot" + "".join(f"{name.strip():>{w}}" for (name, _), w in zip(phases, widths)))
        rows.append([seconds for _, seconds in phases])
        print(f"{n + 1:4}" + "".join(f"{s:{w}.2f}" for s, w in zip(rows[-1], widths)), flush=True)
    medians = [statistics.median(column) for column in zip(*rows)]
    print("med " + "".join(f"{s:{w}.2f}" for s, w in zip(medians, widths)))
    print(f"load average after: {routerlib.load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
