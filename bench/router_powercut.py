#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""usage: bench/router_powercut.py [-n ROUNDS] [IMAGE_DIR]

Cuts the emulated router's power ROUNDS times (default 50) while a loop on
the router sets and commits a counter and prints each value once its commit
has returned; after each cut the router boots again on the same store disk.
Odd rounds cut at a random moment of the loop's period after a value was
printed, even ones right after a random one of the writes to the store disk
that a commit makes (as the host sees them through inotify), so that the
cuts spread over the steps of a commit. QEMU ends by
SIGKILL: what the guest held in its memory is lost, what its disk had
completed is kept (docs/ROUTER.md, "Power cuts").

For each round: where in the commit the cut landed, as the store disk shows
it once its journal is replayed (nothing of the next commit on the disk, its
temporary file created, written and synced, renamed into place), and whether
the store held (the committed copy parses, holds the last value printed or
the next, and no other setting changed). At the end, the tally.

IMAGE_DIR is what router/build.sh built (default build/router). Needs root,
as router/boot.sh's WAN peer does. Exit status 1 when any round failed."""

import collections
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "router"))
import routerlib  # noqa: E402

STEPS = [routerlib.CUT_BETWEEN, routerlib.CUT_CREATED, routerlib.CUT_WRITTEN,
         routerlib.CUT_RENAMED]


def main():
    args = routerlib.bench_arguments(__doc__, 50)
    if os.geteuid() != 0:
        print("router_powercut: needs root (the router's WAN peer lives in a network namespace)",
              file=sys.stderr)
        return 1

    settings = routerlib.factory_settings()
    steps = collections.Counter()
    failed = 0
    periods = []
    started = time.monotonic()
    print(f"load average before: {routerlib.load_average()}")
    with tempfile.TemporaryDirectory(prefix="router-powercut.") as run:
        routerlib.make_store(os.path.join(run, "store.img"), settings)
        router = routerlib.Router(args.image, run)
        try:
            router.start()
            for n in range(1, args.rounds + 1):
                on_write = n % 2 == 0
                step, failures, last, period, writes, after, seen = routerlib.power_cut_round(
                    router, random.random(), on_write, settings)
                periods.append(period)
                steps[step or "FAILED", on_write] += 1
                failed += bool(failures)
                print(f"round {n:3}: cut {after * 1000:4.0f} ms, {seen} writes after counter "
                      f"{last} (a loop: {period * 1000:3.0f} ms, {writes:.1f} writes): "
                      f"{step or 'FAILED'}", flush=True)
                for f in failures:
                    print(f"    {f}")
        finally:
            router.stop()
    minutes = (time.monotonic() - started) / 60
    print(f"\n{args.rounds} power cuts in {minutes:.1f} min; the loop's period "
          f"{min(periods) * 1000:.0f} to {max(periods) * 1000:.0f} ms; load average after: "
          f"{routerlib.load_average()}")
    print("at a random moment | at a random write | where the cut landed")
    for step in STEPS + ["FAILED"]:
        print(f"{steps[step, False]:18} | {steps[step, True]:17} | {step}")
    print(f"the store held after {args.rounds - failed} of {args.rounds} cuts")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
