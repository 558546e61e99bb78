#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/router.sh [-v] [--console] [--out DIR]
#
# The main job: installs what the router needs (scripts/setup.sh router),
# builds the emulated ARM router from Debian's packages and our arm preset
# (router/build.sh), boots it under qemu-system-arm and shows keeperd at
# work on it as a timeline (router/timeline.py): the WAN cable pulled and
# plugged, a USB disk with traffic and the USB LED's state, a factory reset
# that reboots the machine.
# Each phase prints one line with its time: setup, build.sh's steps, the
# boot; then the timeline follows. The tools' own output goes to logs in the
# router's build folder DIR (default build/router): setup.log, build.log,
# and after a failed boot, the machine's console and boot.sh's output in
# timeline/. When a phase fails, the end of its log and the log's path are
# shown, and the exit status is not 0.
#   -v          shows the tools' output too
#   --console   the router's console on this terminal instead of the
#               timeline (router/boot.sh --help: pulling the cable and
#               plugging a disk from the QEMU monitor)
#   --out DIR   the router's build folder
# Run as root: setup installs the missing packages, and the WAN peer lives
# in a private network namespace.
set -eu
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

verbose=0
console=0
out=build/router
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help)
        show_help
        exit 0
        ;;
    -v)
        verbose=1
        shift
        ;;
    --console)
        console=1
        shift
        ;;
    --out)
        [ $# -ge 2 ] || usage_error "--out needs a folder"
        out=$2
        shift 2
        ;;
    *) usage_error "unknown argument $1" ;;
    esac
done

out=$(realpath -m "$out")
cd "$(dirname "$0")/.."
mkdir -p "$out"
step_log=$out/setup.log
: >"$step_log"
step setup
scripts/setup.sh router
step_end

build=(router/build.sh)
[ $verbose -eq 0 ] || build+=(-v)
"${build[@]}" "$out"
if [ $console -eq 1 ]; then
    exec router/boot.sh --image "$out" --console
fi
exec router/timeline.py "$out"
