#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Soak run of keeperd: CYCLES cycles (default 100000) with interval 0, in a
# sandbox like the process tests' (its own store, LEDs, WAN carrier file, USB
# counter and stand-ins for the router's programs on PATH), while a loop
# changes that world under it: the WAN link flips, the WAN protocol, the
# device name and the USB traffic change, WPS indications come and go.
# Prints the daemon's resident memory, open descriptors and zombie children
# after 1000 cycles, every 10000 cycles and at the end.
#
# usage: bench/keeperd_soak.sh [BUILD_DIR [CYCLES]]   (default build/default)
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
no_options "$@"
[ $# -le 2 ] || usage_error
cd "$(dirname "$0")/.."
# shellcheck source=bench/sandbox.sh
. bench/sandbox.sh
cycles=${2:-100000}
sandbox "$(realpath "${1:-build/default}")"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$box"
}
trap cleanup EXIT

"$nvram" set "vlan2ports=4"
for s in wan0_ifname=eth0 wan0_ipaddr=203.0.113.7 wan0_netmask=255.255.255.0 \
    wan0_gateway=203.0.113.1 wan_ipv6_mode=1; do
    "$nvram" set "$s"
done

# The world changes ten times a second.
(
    protos=(static dhcp pppoe)
    i=0
    while :; do
        echo $((i % 2)) >"$box/net/wan/carrier"
        "$nvram" set "wan_proto=${protos[i % 3]}"
        "$nvram" set "DeviceURL=router-$((i % 7))"
        [ $((i % 5)) -eq 0 ] && "$nvram" set wps_proc_status=1
        if [ $((i % 4)) -lt 2 ]; then
            echo "P:  Vendor=0781 ProdID=5567 Rev= 1.00 Ver= 2.00" >"$box/usb-devices"
        else
            : >"$box/usb-devices"
        fi
        echo $((i * 3000000)) >"$box/usb-counter"
        : >"$box/console"
        i=$((i + 1))
        sleep 0.1
    done
) &
pids+=($!)

"$keeperd" 0 >"$box/output" 2>&1 &
daemon=$!
pids+=("$daemon")

# Ten readings 0.1 s apart: the largest resident size, and the fewest open
# descriptors and zombie children, as a pipeline that a cycle has open at
# the moment of one reading is no leak; a leaked descriptor or a zombie left
# behind shows in every reading.
sample() {
    local i rss=0 fds=99999 zombies=99999 r f z
    for i in 1 2 3 4 5 6 7 8 9 10; do
        r=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
        f=$(find "/proc/$daemon/fd" -mindepth 1 -maxdepth 1 | wc -l)
        z=$(ps -o stat= --ppid "$daemon" | awk '/^Z/ {n++} END {print n + 0}' || true) # ps fails when there are no children
        [ "$r" -gt "$rss" ] && rss=$r
        [ "$f" -lt "$fds" ] && fds=$f
        [ "$z" -lt "$zombies" ] && zombies=$z
        sleep 0.1
    done
    printf '%-6s cycle %7d  VmRSS %d kB  fds %d  zombies %d\n' "$1" "$(done_cycles)" "$rss" "$fds" \
        "$zombies"
}

start=$(date +%s)
while [ "$(done_cycles)" -lt 1000 ]; do sleep 0.2; done
sample start
next=10000
# Stopped early (Ctrl-C, kill): the figures so far.
trap 'sample stop; exit 130' INT TERM
while [ "$(done_cycles)" -lt "$cycles" ]; do
    sleep 1
    if [ "$(done_cycles)" -ge "$next" ]; then
        sample ""
        next=$((next + 10000))
    fi
    kill -0 "$daemon" 2>/dev/null || {
        echo "soak: keeperd ended" >&2
        exit 1
    }
done
sample end
echo "cycles $(done_cycles) in $(($(date +%s) - start)) s"
