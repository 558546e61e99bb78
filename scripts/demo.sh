#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/demo.sh
#
# Builds the programs and shows them at work on this machine.
# keeperd runs for a while in a sandbox -- its own nvram store, a folder of
# LEDs, a fake WAN port and USB counter, and stand-ins for the router's
# programs -- while the WAN cable is pulled and plugged, USB traffic flows and
# SIGUSR1 arrives; then fwstamp stamps a sample image.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target keeperd nvram fwstamp >/dev/null
bin=$PWD/build/default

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
# The kernel's USB files, served from the sandbox.
cat >"$box/bin/cat" <<EOS
#!/bin/sh
case "\$1" in
/proc/bus/usb/devices) exec /bin/cat "$box/usb-devices" 2>/dev/null ;;
/proc/vexo_usbmon) exec /bin/cat "$box/usb-counter" ;;
*) exec /bin/cat "\$@" ;;
esac
EOS
chmod +x "$box"/bin/*
echo 1 >"$box/net/wan/carrier"
echo 0 >"$box/usb-counter"

export PATH="$box/bin:$PATH"
export NVRAM_FILE="$box/nvram" NVRAM_COMMIT_FILE="$box/nvram.committed"
export KEEPERD_PORTS="4=wan" KEEPERD_SYSFS_NET="$box/net"
export KEEPERD_LED_DIR="$box/leds" KEEPERD_GPIO_LEDS="4=usb"
export KEEPERD_CONSOLE=/dev/stdout

nvram=$bin/keeperd/platform/nvram
"$nvram" set "vlan2ports=4 3 2 1 0 5*"
"$nvram" set wan_proto=static
for setting in wan0_ifname=eth0 wan0_ipaddr=203.0.113.7 wan0_netmask=255.255.255.0 \
    wan0_gateway=203.0.113.1; do
    "$nvram" set "$setting"
done
"$nvram" set "DeviceURL=Bob's router"

say() { printf '\n=== %s\n' "$*"; }
say "keeperd 1 (one cycle a second)"
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    # A network of its own with a LAN bridge, so the announcers start. The
    # inner shell expands its own "$0".
    # shellcheck disable=SC2016
    unshare --net sh -c 'ip link set lo up
        ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up
        exec "$0" 1' "$bin/keeperd/keeperd" &
else
    echo "(not root: no LAN bridge br0, so the announcers stay off)"
    "$bin/keeperd/keeperd" 1 &
fi
pid=$!
sleep 2.5
say "the WAN cable is pulled"
echo 0 >"$box/net/wan/carrier"
sleep 2
say "the WAN cable is plugged in again"
echo 1 >"$box/net/wan/carrier"
sleep 2
say "a USB disk appears and data flows"
echo "P:  Vendor=0781 ProdID=5567 Rev= 1.00 Ver= 2.00" >"$box/usb-devices"
led() {
    echo "USB LED: brightness=$(cat "$box/leds/usb/brightness" 2>/dev/null)" \
        "trigger=$(cat "$box/leds/usb/trigger" 2>/dev/null)" \
        "delay_on=$(cat "$box/leds/usb/delay_on" 2>/dev/null)" \
        "delay_off=$(cat "$box/leds/usb/delay_off" 2>/dev/null)"
}
led
sleep 1.5
led
for step in 1000000 2000000 40000000 40000000; do
    echo $(($(cat "$box/usb-counter") + step)) >"$box/usb-counter"
    sleep 1
    echo "  (counter +$step)"
    led
done
echo "  (counter still)"
sleep 1
led
say "SIGUSR1"
kill -USR1 "$pid"
sleep 1
say "a WPS run left its indication behind"
"$nvram" set wps_proc_status=1
sleep 1.5
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
say "nvram show"
"$nvram" show

say "fwstamp: stamping a 1 MiB sample image"
head -c 1048576 /dev/urandom >"$box/image.bin"
"$bin/fwstamp/fwstamp" "$box/image.bin"
echo
say "the last 20 bytes of the stamped image (the header)"
tail -c 20 "$box/image.bin" | od -A d -t x1z
