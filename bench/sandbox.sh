# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The sandbox of the keeperd benchmarks, sourced by them: a folder of its
# own ($box) with copies of keeperd and nvram (a rebuild during a long run
# must not pull them away), the daemon's store, LEDs and WAN carrier (port 4,
# up), stand-ins for the router's programs on PATH, and a `cat` that reads
# the USB files from the folder ($box/usb-devices, $box/usb-counter) and
# counts the cycles: every cycle reads the device list once, one byte of
# $box/cycles each. Removed at exit.
#
# usage: source bench/sandbox.sh; sandbox BUILD_DIR

# Sets box, keeperd and nvram for the script that sources it.
# shellcheck disable=SC2034
sandbox() {
    local build=$1 prog
    if [ ! -x "$build/keeperd/keeperd" ] || [ ! -x "$build/keeperd/platform/nvram" ]; then
        echo "$(basename "$0"): build keeperd and nvram first ($build)" >&2
        exit 1
    fi
    box=$(mktemp -d)
    trap 'rm -rf "$box"' EXIT
    mkdir -p "$box/bin" "$box/ours" "$box/leds/usb" "$box/net/wan"
    cp "$build/keeperd/keeperd" "$build/keeperd/platform/nvram" "$box/ours/"
    keeperd=$box/ours/keeperd
    nvram=$box/ours/nvram
    for prog in mdnspr ipv6cmd rc vx_gpio reboot dnsmasq killall ifconfig route; do
        printf '#!/bin/sh\necho "[%s $*]"\n' "$prog" >"$box/bin/$prog"
    done
    cat >"$box/bin/cat" <<EOS
#!/bin/sh
case "\$1" in
/proc/bus/usb/devices) echo >>"$box/cycles"; exec /bin/cat "$box/usb-devices" 2>/dev/null ;;
/proc/vexo_usbmon) exec /bin/cat "$box/usb-counter" ;;
*) exec /bin/cat "\$@" ;;
esac
EOS
    chmod +x "$box"/bin/*
    echo 1 >"$box/net/wan/carrier"
    echo 0 >"$box/usb-counter"
    : >"$box/usb-devices"
    : >"$box/cycles"

    export PATH="$box/bin:$PATH"
    export NVRAM_FILE="$box/nvram" NVRAM_COMMIT_FILE="$box/nvram.committed"
    export KEEPERD_PORTS="4=wan" KEEPERD_SYSFS_NET="$box/net"
    export KEEPERD_LED_DIR="$box/leds" KEEPERD_GPIO_LEDS="4=usb"
    export KEEPERD_CONSOLE="$box/console"
}

# The cycles the daemon has begun.
done_cycles() {
    wc -c <"$box/cycles"
}
