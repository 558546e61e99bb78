#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# System calls that keeperd makes itself in one steady cycle: the daemon
# runs with interval 0 in a sandbox like the soak run's, where nothing
# changes (link up, a DHCP WAN whose interface can't be asked, so the DNS
# check stops early, no USB device, no WPS run), and `strace -c -p`, which
# counts its own calls only, not those of the commands it starts, is
# attached to it for SECONDS. The totals are divided by the cycles counted.
# With --status the daemon keeps its status record (KEEPERD_STATUS) in the
# sandbox; after the count the WAN link goes down once, and the calls that
# wrote the record in that cycle are shown.
#
# usage: bench/keeperd_syscalls.sh [--status] [BUILD_DIR [SECONDS]]   (default build/default, 10)
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
status=
if [ "${1:-}" = --status ]; then
    status=yes
    shift
fi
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

if [ -n "$status" ]; then
    mkdir -m 0755 "$box/run"
    export KEEPERD_STATUS="$box/run/keeperd.status"
fi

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

if [ -n "$status" ]; then
    [ -s "$KEEPERD_STATUS" ] || {
        echo "syscalls: no status record: $(cat "$box/output")" >&2
        exit 1
    }
    # One change, the WAN link going down: the record's calls, from the open
    # of its temporary file to the rename, in each cycle that saw a key
    # change (the DNS check may see the link go down a cycle before the WAN
    # link check does).
    strace -o "$box/change" -e trace=openat,write,close,renameat,renameat2,rename,fstat,newfstatat \
        -p "$daemon" &
    tracer=$!
    sleep 1
    echo 0 >"$box/net/wan/carrier"
    sleep 1
    kill -INT "$tracer"
    wait "$tracer" || true
    echo "the WAN link went down; each cycle that changed a key wrote the record with:"
    # The look at the record's folder comes right before the open.
    awk '/keeperd\.status\.tmp.*O_CREAT/ { if (last ~ /fstat/) print last; on = 1 }
         on { print }
         /rename.*keeperd\.status"/ { on = 0 }
         { last = $0 }' "$box/change" | sed 's/^/  /'
fi
