#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/demo.sh
#
# Builds the programs and shows them at work on this machine, as any user:
# it needs only CMake, make and g++ (scripts/setup.sh demo names what is
# missing; installing it takes root). keeperd runs for a while in a sandbox
# -- its own nvram store, a folder of LEDs, a fake WAN port and USB counter,
# and stand-ins for the router's programs -- while the WAN cable is pulled
# and plugged, USB traffic flows and SIGUSR1 arrives; then fwstamp stamps a
# sample image. What keeperd and its commands print goes to a console file
# in the sandbox, shown step by step, so the demo's output may go to a
# terminal, a pipe or a file. As root, keeperd also gets a network of its
# own with a LAN bridge, and starts the announcers.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/.."

scripts/setup.sh demo
# A plain build of the three programs: no tests, no benchmarks.
build=$PWD/build/demo
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target keeperd nvram fwstamp >/dev/null

box=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
    fi
    rm -rf "$box"
}
trap cleanup EXIT

mkdir -p "$box/bin" "$box/leds/usb" "$box/net/wan"
# Stand-ins for the router's programs: they say what they were asked to do.
for prog in mdnspr ipv6cmd rc vx_gpio reboot dnsmasq killall ifconfig route; do
    printf '#!/bin/sh\necho "    [%s $*]"\n' "$prog" >"$box/bin/$prog"
done
# The kernel's USB files, served from the sandbox. keeperd reads the device
# list once a cycle, so each read is counted; each read of the traffic
# counter finds usb-rate bytes more than the last.
cat >"$box/bin/cat" <<EOS
#!/bin/sh
case "\$1" in
/proc/bus/usb/devices)
    echo >>"$box/cycles"
    exec /bin/cat "$box/usb-devices" 2>/dev/null ;;
/proc/vexo_usbmon)
    read -r counter <"$box/usb-counter"
    read -r rate <"$box/usb-rate"
    echo \$((counter + rate)) >"$box/usb-counter"
    exec /bin/cat "$box/usb-counter" ;;
*) exec /bin/cat "\$@" ;;
esac
EOS
chmod +x "$box"/bin/*
echo 1 >"$box/net/wan/carrier"
echo 0 >"$box/usb-counter"
echo 0 >"$box/usb-rate"
: >"$box/cycles"

# The router's console: keeperd's lines, its commands' and the demo's own,
# in the order they come. It lives in the sandbox, a folder of ours alone,
# as keeperd wants of a console that is a file.
console=$box/console
: >"$console"
shown=0
show() { # prints what the console gained since the last call
    local size
    size=$(wc -c <"$console")
    tail -c "+$((shown + 1))" "$console" | head -c "$((size - shown))"
    shown=$size
}
say() { printf '\n=== %s\n' "$*" >>"$console"; }
# wait_cycles N: until keeperd has begun N more cycles (at most 30 s), then
# shows the console. The second cycle begun after a change in the sandbox
# has seen it in its checks up to the USB LED's, and the third has seen
# the LED's own reaction done.
wait_cycles() {
    local until=$(($(wc -l <"$box/cycles") + $1)) tries=0
    while [ "$(wc -l <"$box/cycles")" -lt "$until" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
            show
            fail "keeperd stopped: see its lines above"
        fi
        sleep 0.1
    done
    show
}

export PATH="$box/bin:$PATH"
export NVRAM_FILE="$box/nvram" NVRAM_COMMIT_FILE="$box/nvram.committed"
export KEEPERD_PORTS="4=wan" KEEPERD_SYSFS_NET="$box/net"
export KEEPERD_LED_DIR="$box/leds" KEEPERD_GPIO_LEDS="4=usb"
export KEEPERD_CONSOLE=$console

nvram=$build/keeperd/platform/nvram
"$nvram" set "vlan2ports=4 3 2 1 0 5*"
"$nvram" set wan_proto=static
for setting in wan0_ifname=eth0 wan0_ipaddr=203.0.113.7 wan0_netmask=255.255.255.0 \
    wan0_gateway=203.0.113.1; do
    "$nvram" set "$setting"
done
"$nvram" set "DeviceURL=Bob's router"

say "keeperd 1 (one cycle a second)"
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    # A network of its own with a LAN bridge, so the announcers start. The
    # inner shell expands its own "$0".
    # shellcheck disable=SC2016
    unshare --net sh -c 'ip link set lo up
        ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up
        exec "$0" 1' "$build/keeperd/keeperd" >>"$console" 2>&1 &
else
    echo "(no LAN bridge br0 without root, so the announcers stay off)" >>"$console"
    "$build/keeperd/keeperd" 1 >>"$console" 2>&1 &
fi
pid=$!
wait_cycles 2
say "the WAN cable is pulled"
echo 0 >"$box/net/wan/carrier"
wait_cycles 2
say "the WAN cable is plugged in again"
echo 1 >"$box/net/wan/carrier"
wait_cycles 2
led() {
    echo "USB LED: brightness=$(cat "$box/leds/usb/brightness" 2>/dev/null)" \
        "trigger=$(cat "$box/leds/usb/trigger" 2>/dev/null)" \
        "delay_on=$(cat "$box/leds/usb/delay_on" 2>/dev/null)" \
        "delay_off=$(cat "$box/leds/usb/delay_off" 2>/dev/null)" >>"$console"
}
say "no USB disk"
led
say "a USB disk appears"
echo "P:  Vendor=0781 ProdID=5567 Rev= 1.00 Ver= 2.00" >"$box/usb-devices"
wait_cycles 3
led
for rate in 1000000 3000000 40000000 0; do
    echo "  (traffic: $rate bytes a cycle)" >>"$console"
    echo "$rate" >"$box/usb-rate"
    wait_cycles 3
    led
done
show
say "SIGUSR1"
kill -USR1 "$pid"
wait_cycles 1
say "a WPS run left its indication behind"
"$nvram" set wps_proc_status=1
wait_cycles 2
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
say "nvram show"
"$nvram" show >>"$console"

say "fwstamp: stamping a 1 MiB sample image"
head -c 1048576 /dev/urandom >"$box/image.bin"
"$build/fwstamp/fwstamp" "$box/image.bin" >>"$console"
echo >>"$console"
say "the last 20 bytes of the stamped image (the header)"
tail -c 20 "$box/image.bin" | od -A d -t x1z >>"$console"
show
