#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the emulated router's boot files from Debian's ARM packages and our
# arm preset build: the kernel, an initramfs with BusyBox, dnsmasq, keeperd
# and the stand-ins, and the device tree with the USB LED.
set -eu

usage() {
    cat <<EOF
usage: router/build.sh [-h|--help] [OUTDIR]

Builds the router's boot files into OUTDIR (default build/router):
  vmlinuz      the Debian armmp kernel ($KVER)
  initrd.cpio  BusyBox init, dnsmasq, keeperd, the start scripts and stand-ins
  router.dtb   QEMU's virt machine with a gpio-leds LED "usb" on PL061 pin 4
Packages are fetched with apt-get download (pinned by name) into
\${XDG_CACHE_HOME:-\$HOME/.cache}/keeperd-router and reused. keeperd comes
from build/arm (cmake --preset arm), which this script builds when missing.
EOF
}

# The kernel ABI the image is pinned to; its headers build the vendor module.
KVER=6.1.0-58
KREL=$KVER-armmp
KBUILD=linux-kbuild-6.1

case "${1:-}" in
-h | --help)
    usage
    exit 0
    ;;
-*)
    usage >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/router}")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/keeperd-router
mkdir -p "$cache/debs" "$out"

# A cached kernel, or the pinned one while the archive has it; when the
# archive has moved on to a newer ABI, the one linux-image-armmp depends on.
if ! ls "$cache/debs/linux-image-$KREL"_*.deb >/dev/null 2>&1 &&
    ! apt-cache show "linux-image-$KREL:armhf" >/dev/null 2>&1; then
    KVER=$(apt-cache depends linux-image-armmp:armhf |
        sed -n 's/.*Depends: linux-image-\(.*\)-armmp:armhf.*/\1/p' | head -n 1)
    [ -n "$KVER" ] || { echo "router: no armmp kernel in the package lists" >&2; exit 1; }
    KREL=$KVER-armmp
    echo "router: kernel $KREL (the pinned one is no longer in the archive)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packages of the image (architecture armel unless named).
PACKAGES="linux-image-$KREL:armhf busybox-static:armel
dnsmasq-base:armel libc6:armel libgcc-s1:armel libdbus-1-3:armel libsystemd0:armel
libcap2:armel libgcrypt20:armel libgpg-error0:armel liblz4-1:armel liblzma5:armel
libzstd1:armel libgmp10:armel libhogweed6:armel libnettle8:armel libidn2-0:armel
libunistring2:armel libnetfilter-conntrack3:armel libnfnetlink0:armel libmnl0:armel
libnftables1:armel libnftnl11:armel libxtables12:armel libjansson4:armel"
# Packages that build the vendor /proc module: the armmp headers and the
# kernel build tools for this machine.
MODULE_PACKAGES="linux-headers-$KREL:armhf linux-headers-$KVER-common $KBUILD"

# The cached .deb of a package, fetched once.
deb() {
    local name=${1%%:*} arch=${1#*:}
    local found
    [ "$arch" = "$1" ] && arch=
    found=$(find "$cache/debs" -maxdepth 1 -name "${name}_*_${arch:-*}.deb" | sort | head -n 1)
    if [ -z "$found" ]; then
        (cd "$cache/debs" && apt-get download -q "$1" >&2)
        found=$(find "$cache/debs" -maxdepth 1 -name "${name}_*_${arch:-*}.deb" | sort | head -n 1)
        [ -n "$found" ] || { echo "router: apt-get download $1 gave no package" >&2; exit 1; }
    fi
    echo "$found"
}

echo "router: packages"
mkdir -p "$work/pkg"
for p in $PACKAGES; do
    dpkg-deb -x "$(deb "$p")" "$work/pkg"
done

echo "router: keeperd (arm preset)"
# Configured every time, so that the preset's prefix (/usr) is in force.
cmake --preset arm >/dev/null
cmake --build --preset arm -j2 --target keeperd nvram >/dev/null

echo "router: vendor /proc module"
# Built once per kernel and source; kbuild's compiler probes take a while.
sum=$(cat router/vexo_proc/* | sha256sum | cut -c1-16)
module=$cache/vexo_proc-$KREL-$sum.ko
if [ ! -f "$module" ]; then
    for p in $MODULE_PACKAGES; do
        dpkg-deb -x "$(deb "$p")" "$work/kh"
    done
    headers=$work/kh/usr/src/linux-headers-$KREL
    # The headers' Makefile names the common tree by its installed path.
    echo "include $work/kh/usr/src/linux-headers-$KVER-common/Makefile" >"$headers/Makefile"
    cp -r router/vexo_proc "$work/mod"
    make -s -C "$headers" M="$work/mod" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- modules >&2
    cp "$work/mod/vexo_proc.ko" "$module.tmp"
    mv "$module.tmp" "$module"
fi

echo "router: root file system"
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,etc,dev,proc,sys,tmp,root,mnt,var/lib/nvram,var/log}
# /var/run is root's alone (not a link to /tmp): pid files and the store's
# working copy live there, and no other user may plant anything in it.
mkdir -m 0755 "$root/var/run"
cp "$work/pkg/bin/busybox" "$root/bin/busybox"
for applet in sh init; do
    ln -s busybox "$root/bin/$applet"
done
ln -s ../bin/busybox "$root/sbin/init"
ln -s bin/busybox "$root/init"
# S95keeperd serialises start and stop with flock, which BusyBox's default
# configuration has and Debian's BusyBox lacks: util-linux's takes the same
# arguments and needs only the C library.
dpkg-deb -x "$(deb util-linux:armel)" "$work/util-linux"
cp "$work/util-linux/usr/bin/flock" "$root/usr/bin/flock"

# The ARM C library and dnsmasq with the libraries it needs.
cp -a "$work/pkg/lib/." "$root/lib/"
rm -rf "$root/lib/modules" "$root/lib/firmware"
cp -a "$work/pkg/usr/lib/arm-linux-gnueabi" "$root/usr/lib/"
cp "$work/pkg/usr/sbin/dnsmasq" "$root/usr/sbin/"
rm -rf "$root/usr/lib/arm-linux-gnueabi/"{gconv,audit} "$root/lib/arm-linux-gnueabi/"*.a

# keeperd, nvram, the start script and its settings, as our packaging
# installs them; a router's flash has no room for manual pages.
DESTDIR=$root cmake --install build/arm --component router >/dev/null
rm -rf "$root/usr/share/man"
arm-linux-gnueabi-strip "$root/usr/sbin/keeperd" "$root/usr/bin/nvram"

# Kernel modules, in the order modules.dep gives, dependencies first.
mods=$work/pkg/lib/modules/$KREL
depmod -b "$work/pkg" "$KREL"
mkdir -p "$root/lib/modules/$KREL"
: >"$root/etc/modules"
while read -r m; do
    path=$(grep -E "(^|/)$m\.ko:" "$mods/modules.dep" | head -n 1)
    [ -n "$path" ] || { echo "router: no module $m" >&2; exit 1; }
    deps=${path#*:}
    for dep in $(echo "$deps" | tr ' ' '\n' | tac) "${path%%:*}"; do
        name=$(basename "$dep")
        grep -qx "$name" "$root/etc/modules" && continue
        cp "$mods/$dep" "$root/lib/modules/$KREL/"
        echo "$name" >>"$root/etc/modules"
    done
done < <(grep -v -e '^#' -e '^$' router/rootfs-modules)
cp "$module" "$root/lib/modules/$KREL/vexo_proc.ko"
echo vexo_proc.ko >>"$root/etc/modules"

# The image's own start scripts and the stand-ins; S95keeperd and its
# settings came with the router component above.
cp -a router/rootfs/. "$root/"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet) >"$out/initrd.cpio"
cp "$work/pkg/boot/vmlinuz-$KREL" "$out/vmlinuz"

echo "router: device tree"
# The virtio-mmio slots and the PCI host are in the tree whatever devices
# are added, so the dump needs no -device options.
qemu-system-arm -M virt,highmem=off,dumpdtb="$work/virt.dtb" -cpu cortex-a15 -m 256 \
    -nographic -net none >/dev/null 2>&1
dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb"
pl061=$(awk '/pl061@/ { inside = 1 } inside && /phandle = / { gsub(/[<>;]/, "", $3); print $3; exit }' \
    "$work/virt.dts")
[ -n "$pl061" ] || { echo "router: no PL061 in the device tree" >&2; exit 1; }
sed "s/PL061_PHANDLE/$pl061/" router/usb-led.dtsi >>"$work/virt.dts"
dtc -q -I dts -O dtb -o "$out/router.dtb" "$work/virt.dts"
echo "router: built $out"
