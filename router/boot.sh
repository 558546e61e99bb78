#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: router/boot.sh [--image IMAGE] [--console | --serve DIR]
#
# Boots the emulated router under qemu-system-arm (TCG) with its WAN port on
# a tap device in a private network namespace, where udhcpd serves the WAN
# side. No packet leaves the machine. The router is the one that
# router/build.sh built in IMAGE (default build/router).
#   --console    the router's console on this terminal (the default). Ctrl-a c
#                switches to the QEMU monitor and back; there
#                  set_link wan off | set_link wan on    pulls / plugs the cable
#                  device_add usb-storage,bus=xhci.0,drive=usbd,id=disk
#                  device_del disk                       plugs / unplugs the disk
#                Ctrl-a x ends the machine.
#   --serve DIR  runs the machine for a driver: console output in
#                DIR/console.log, the monitor on DIR/monitor.sock, the control
#                channel (hvc0) on DIR/control.sock, QEMU's pid in
#                DIR/qemu.pid (SIGKILL cuts the router's power).
# DIR/store.img (the store disk, ext4) is kept when it exists, so a machine can
# boot again on it. As root, the WAN port is a tap device in a network
# namespace of this script's own with udhcpd (10.0.2.1) as the peer; otherwise
# QEMU user networking with restrict=on stands in.
set -eu
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"

image=build/router
mode=console
run=
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help)
        show_help
        exit 0
        ;;
    --image)
        [ $# -ge 2 ] || usage_error "--image needs a folder"
        image=$2
        shift 2
        ;;
    --console)
        mode=console
        shift
        ;;
    --serve)
        [ $# -ge 2 ] || usage_error "--serve needs a folder"
        mode=serve
        run=$2
        shift 2
        ;;
    *) usage_error "unknown argument $1" ;;
    esac
done

cd "$(dirname "$0")/.."
image=$(realpath "$image")
for f in uImage initrd.cpio router.dtb; do
    [ -f "$image/$f" ] || fail "no $image/$f; run router/build.sh first"
done

temp_dir
tmp=$work
[ -n "$run" ] || run=$tmp
mkdir -p "$run"
run=$(realpath "$run")

# The store disk holds the committed nvram copy across reboots.
if [ ! -f "$run/store.img" ]; then
    truncate -s 8M "$run/store.img"
    mkfs.ext4 -q -F -L nvram "$run/store.img"
fi
# The USB disk: 4 MiB to read as traffic. It is a -blockdev node, which
# (unlike a -drive) outlives the device that unplugging deletes, so the disk
# can be plugged in again.
[ -f "$run/usb.img" ] || truncate -s 4M "$run/usb.img"

# The kernel's command line: the console, no boot messages on it (quiet;
# dmesg keeps them), and no self-tests of the kernel's crypto algorithms,
# which take 0.7 s under TCG at every boot (cryptomgr.notests).
# The store disk's cache mode is QEMU's default, spelled out: the guest sees
# a disk with a write cache, and QEMU writes what the guest flushes through
# to the image file (fdatasync). A write that the disk has completed is in
# the host's page cache, so it survives QEMU's end, even by SIGKILL.
# shellcheck disable=SC2054 # QEMU joins its options with commas
args=(-M virt,highmem=off -cpu cortex-a15 -m 256 -smp 1
    -kernel "$image/uImage" -initrd "$image/initrd.cpio" -dtb "$image/router.dtb"
    -append "console=ttyAMA0 quiet cryptomgr.notests"
    -device virtio-net-device,netdev=wan,mac=52:54:00:12:34:56
    -drive if=none,id=store,file="$run/store.img",format=raw,cache=writeback
    -device virtio-blk-device,drive=store
    -device virtio-serial-device
    -chardev socket,id=control,path="$run/control.sock",server=on,wait=off
    -device virtconsole,chardev=control
    -device qemu-xhci,id=xhci
    -blockdev driver=raw,node-name=usbd,file.driver=file,file.filename="$run/usb.img"
    -monitor unix:"$run/monitor.sock",server=on,wait=off)
if [ "$mode" = console ]; then
    args+=(-nographic -serial mon:stdio)
    cat <<EOF
The router's console. Ctrl-a c switches to the QEMU monitor and back:
  set_link wan off / set_link wan on                  pull / plug the WAN cable
  device_add usb-storage,bus=xhci.0,drive=usbd,id=disk / device_del disk
                                                      plug / unplug the USB disk
In the router: reset-button presses the reset button; /var/log/messages is syslog.
Ctrl-a x ends the machine.
EOF
else
    args+=(-display none -serial file:"$run/console.log" -pidfile "$run/qemu.pid")
fi

if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
    echo "boot: not root, so QEMU user networking (restrict=on) is the WAN peer" >&2
    qemu-system-arm "${args[@]}" -netdev user,id=wan,restrict=on,net=10.0.2.0/24
    exit
fi

cat >"$tmp/udhcpd.conf" <<EOF
interface tap0
start 10.0.2.15
end 10.0.2.30
lease_file $tmp/udhcpd.leases
pidfile $tmp/udhcpd.pid
option subnet 255.255.255.0
option router 10.0.2.1
option dns 10.0.2.1
option lease 600
EOF
: >"$tmp/udhcpd.leases"

# In the namespace: the tap, udhcpd on it, then the machine. udhcpd ends
# with the machine, and the namespace with its last process. Before it
# offers an address, udhcpd asks with ARP whether anyone holds it and waits
# for an answer, 2 s by default; on this link of two, 100 ms is plenty.
# shellcheck disable=SC2016 # expanded by the namespace's own shell
unshare --net -- /bin/sh -eu -c '
    tmp=$1
    shift
    ip link set lo up
    ip tuntap add dev tap0 mode tap
    ip addr add 10.0.2.1/24 dev tap0
    ip link set tap0 up
    busybox udhcpd -f -a 100 "$tmp/udhcpd.conf" 2>"$tmp/udhcpd.log" &
    dhcpd=$!
    trap "kill $dhcpd 2>/dev/null" EXIT
    qemu-system-arm "$@" -netdev tap,id=wan,ifname=tap0,script=no,downscript=no
' sh "$tmp" "${args[@]}"
