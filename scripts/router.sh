#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: builds the emulated ARM router from Debian's packages and our
# arm preset, boots it under qemu-system-arm and shows keeperd at work on it
# as a timeline. With --console, gives the router's console instead.
set -eu

case "${1:-}" in
-h | --help)
    cat <<EOF
usage: scripts/router.sh [--console]

Without arguments: builds the router (router/build.sh) and plays the timeline
(router/timeline.py): the WAN cable pulled and plugged, a USB disk with
traffic and the USB LED's state, a factory reset that reboots the machine and
the committed restore_defaults read back after the boot.
--console: the router's console on this terminal (see router/boot.sh --help
for pulling the cable and plugging a disk from the QEMU monitor).
Run as root: the WAN peer lives in a private network namespace.
EOF
    exit 0
    ;;
"" | --console) ;;
*)
    echo "usage: scripts/router.sh [--console]" >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")/.."
scripts/setup.sh
router/build.sh
if [ "${1:-}" = --console ]; then
    exec router/boot.sh --console
fi
exec python3 router/timeline.py
