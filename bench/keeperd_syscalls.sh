#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# System calls that keeperd makes itself in one steady cycle: the daemon
# runs with interval 0 in a sandbox like the soak run's, where nothing
# changes (link up, a DHCP WAN whose interface can't be asked, so the DNS
# check stops early, no USB device, no WPS run), and `strace -c -p`, which
# counts its own calls only, not those of the commands it starts, is
# attached to it for SECONDS. The totals are divided by the cycles counted.
#
# usage: bench/keeperd_syscalls.sh [BUILD_DIR [SECONDS]]   (default build/default, 10)
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
no_options "$@"
[ $# -le 2 ] || usage_error
cd "$(dirname "$0")/.."
# shellcheck source=bench/sandbox.sh
. bench/sandbox.sh
build=$(realpath "${1:-build/default}")
seconds=${2:-10}
command -v strace >/dev/null || {
    echo "syscalls: strace is needed (apt-get install strace)" >&2
    exit 1
}
sandbox "$build"
for s in vlan2ports=4 wan_proto=dhcp wan0_proto=dhcp wan0_ifname=no-such-if DeviceURL=router; do
    "$nvram" set "$s"
done

"$keeperd" 0 >"$box/output" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait 2>/dev/null; rm -rf "$box"' EXIT
# The first cycles start the announcers; strace attaches once the cycles are
# steady and counts for SECONDS, when timeout makes it detach.
sleep 2
first=$(done_cycles)
timeout -s INT "$seconds" strace -c -o "$box/strace" -p "$daemon" || true
cycles=$(($(done_cycles) - first))
# A cycle under way when strace came or went is counted by its start only.
awk -v n="$cycles" '
    $NF == "total" { total = $4; next }
    $1 ~ /^[0-9.]+$/ { calls[$NF] = $4 }
    END {
        printf "%d cycles, %.1f system calls per cycle\n", n, total / n
        for (c in calls) printf "  %-16s %6.2f\n", c, calls[c] / n | "sort -k2 -n -r"
    }
' "$box/strace"
