#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: router/build.sh [-v] [OUTDIR]
#
# Builds the emulated router's boot files into OUTDIR (default build/router)
# from Debian's ARM packages and our arm preset build:
#   uImage       the Debian armmp kernel (its ABI is pinned in KVER), uncompressed
#   initrd.cpio  BusyBox init, dnsmasq, keeperd, the start scripts and stand-ins
#                (BusyBox and its ps built from Debian's source: see step busybox)
#   router.dtb   QEMU's virt machine with a gpio-leds LED "usb" on PL061 pin 4
# Packages are fetched with apt-get download (pinned by name) into
# ${XDG_CACHE_HOME:-$HOME/.cache}/keeperd-router and reused, and so is the
# source package of busybox-static (apt-get source). keeperd comes
# from build/arm (cmake --preset arm), which this script builds.
# Each step prints one line with its time. The tools' output goes to
# OUTDIR/build.log; when a step fails, the end of it is shown.
#   -v   shows the tools' output instead
set -eu
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
script_name=router

# The kernel ABI the image is pinned to; its headers build the vendor module.
KVER=6.1.0-58
KREL=$KVER-armmp
KBUILD=linux-kbuild-6.1

verbose=0
if [ "${1:-}" = -v ]; then
    verbose=1
    shift
fi
no_options "$@"
[ $# -le 1 ] || usage_error

cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/router}")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/keeperd-router
mkdir -p "$cache/debs" "$out"
step_log=$out/build.log
: >"$step_log"

# A cached kernel, or the pinned one while the archive has it; when the
# archive has moved on to a newer ABI, the one linux-image-armmp depends on.
if ! ls "$cache/debs/linux-image-$KREL"_*.deb >/dev/null 2>&1 &&
    ! apt-cache show "linux-image-$KREL:armhf" >/dev/null 2>&1; then
    KVER=$(apt-cache depends linux-image-armmp:armhf |
        sed -n 's/.*Depends: linux-image-\(.*\)-armmp:armhf.*/\1/p' | head -n 1)
    [ -n "$KVER" ] || fail "no armmp kernel in the package lists"
    KREL=$KVER-armmp
    echo "router: kernel $KREL (the pinned one is no longer in the archive)"
fi

temp_dir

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

# The cached .deb of a package (NAME or NAME:ARCH), if any.
cached() {
    local name=${1%%:*} arch=${1#*:}
    [ "$arch" = "$1" ] && arch=
    find "$cache/debs" -maxdepth 1 -name "${name}_*_${arch:-*}.deb" | sort | head -n 1
}

# Fetches the packages that the cache lacks, with one apt-get. As root, apt
# downloads as its user _apt, so into a folder of _apt's own (root's cache
# is out of its reach); the files then move to the cache, root's again.
fetch() {
    local p missing=()
    for p in "$@"; do
        [ -n "$(cached "$p")" ] || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    (
        dl=$(mktemp -d)
        trap 'rm -rf "$dl"' EXIT
        if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
            chown _apt "$dl"
        fi
        cd "$dl"
        apt-get download -q "${missing[@]}"
        chown -R "$(id -u):$(id -g)" .
        mv ./*.deb "$cache/debs/"
    )
}

# The cached .deb of a package, fetched once.
deb() {
    local found
    found=$(cached "$1")
    if [ -z "$found" ]; then
        fetch "$1" >&2
        found=$(cached "$1")
        [ -n "$found" ] || fail "apt-get download $1 gave no package"
    fi
    echo "$found"
}

# The source package that the binary package DEB was built from, unpacked
# with its patches into the new folder DIR. Fetched once with apt-get source
# into the cache, from the archive that serves the binary package (its line
# in apt-cache policy), through package lists of this script's own.
unpack_source() { # DEB DIR
    local name version binary binary_version dsc
    name=$(dpkg-deb -f "$1" Source)
    binary=$(dpkg-deb -f "$1" Package):$(dpkg-deb -f "$1" Architecture)
    binary_version=$(dpkg-deb -f "$1" Version)
    # Source names the source package, with its version when that is not
    # the binary package's own (a rebuild: +b1).
    version=$binary_version
    case "$name" in
    '') name=${binary%%:*} ;;
    *' ('*)
        version=${name#* (}
        version=${version%)}
        name=${name%% *}
        ;;
    esac
    dsc=$cache/src/${name}_${version#*:}.dsc
    [ -f "$dsc" ] || fetch_source "$name" "$version" "$binary" "$binary_version"
    dpkg-source -x "$dsc" "$2"
}

fetch_source() { # NAME VERSION BINARY:ARCH BINARY_VERSION
    local origin
    origin=$(apt-cache policy "$3" | awk -v version="$4" '
        { sub(/^ *[*][*][*] /, "    ") }
        NF == 2 && $1 == version { inside = 1; next }
        inside && $2 ~ /:[/][/]/ { print $2, $3; exit }
        inside && NF == 2 { exit }')
    [ -n "$origin" ] || fail "no archive serves $3 $4 any more; remove it from $cache/debs"
    (
        lists=$(mktemp -d)
        trap 'rm -rf "$lists"' EXIT
        where=${origin#* }
        echo "deb-src ${origin%% *} ${where%/*} ${where#*/}" >"$lists/sources.list"
        mkdir -p "$lists/parts" "$lists/state/partial" "$lists/get"
        if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
            chown -R _apt "$lists"
        fi
        options=(-o Dir::Etc::SourceList="$lists/sources.list"
            -o Dir::Etc::SourceParts="$lists/parts" -o Dir::State::Lists="$lists/state"
            -o Dir::Cache="$lists/cache")
        apt-get -q "${options[@]}" update
        cd "$lists/get"
        apt-get -q "${options[@]}" source --download-only "$1=$2"
        chown -R "$(id -u):$(id -g)" .
        mkdir -p "$cache/src"
        mv ./* "$cache/src/"
    )
}

# Builds BusyBox from the source SRC, in a copy of its own, into OUT: the
# configuration BASE (a file, or allnoconfig: everything off), with the
# lines of FRAGMENT in place of its own, settled by oldconfig (which answers
# what they open with BusyBox's defaults).
build_busybox() { # SRC BASE FRAGMENT OUT
    local tree config symbols line
    tree=$work/build-$(basename "$4")
    cp -a "$1" "$tree"
    config=$tree/.config
    if [ "$2" = allnoconfig ]; then
        make -C "$tree" allnoconfig
    else
        cp "$2" "$config"
    fi
    symbols=$(sed -n 's/^\(# \)\{0,1\}\(CONFIG_[A-Z0-9_]*\)[= ].*/\2/p' "$3" | paste -sd '|')
    grep -v -E "^(# )?($symbols)[= ]" "$config" >"$config.new" || true
    grep -E '^(# )?CONFIG_' "$3" >>"$config.new"
    mv "$config.new" "$config"
    yes '' | make -C "$tree" oldconfig
    grep -E '^(# )?CONFIG_' "$3" | while IFS= read -r line; do
        grep -qxF "$line" "$config" || fail "BusyBox's configuration refused $line"
    done
    make -C "$tree" CROSS_COMPILE=arm-linux-gnueabi- -j2 busybox
    cp "$tree/busybox" "$4.tmp"
    mv "$4.tmp" "$4"
}

step packages
# shellcheck disable=SC2086 # a word a package
fetch $PACKAGES
mkdir -p "$work/pkg"
for p in $PACKAGES; do
    dpkg-deb -x "$(deb "$p")" "$work/pkg"
done

step "keeperd (arm)"
# Configured every time, so that the preset's prefix (/usr) is in force.
cmake --preset arm
cmake --build --preset arm -j2 --target keeperd keeperd-check nvram

step "vendor module"
# Built once per kernel and source; kbuild's compiler probes take a while.
sum=$(cat router/vexo_proc/* | sha256sum | cut -c1-16)
module=$cache/vexo_proc-$KREL-$sum.ko
if [ ! -f "$module" ]; then
    # shellcheck disable=SC2086 # a word a package
    fetch $MODULE_PACKAGES
    for p in $MODULE_PACKAGES; do
        dpkg-deb -x "$(deb "$p")" "$work/kh"
    done
    headers=$work/kh/usr/src/linux-headers-$KREL
    # The headers' Makefile names the common tree by its installed path.
    echo "include $work/kh/usr/src/linux-headers-$KVER-common/Makefile" >"$headers/Makefile"
    cp -r router/vexo_proc "$work/mod"
    make -C "$headers" M="$work/mod" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- modules
    cp "$work/mod/vexo_proc.ko" "$module.tmp"
    mv "$module.tmp" "$module"
fi

step busybox
# Debian's BusyBox has CONFIG_DESKTOP on, and its ps then prints
# "PID USER COMMAND". The image has Debian's BusyBox rebuilt from its own
# source less the ps applet (router/busybox.config), and beside it BusyBox's
# ps without CONFIG_DESKTOP, as the vendor's firmware has it
# (router/busybox-ps.config). Both are built once per source and
# configuration.
busybox_deb=$(deb busybox-static:armel)
sum=$( (basename "$busybox_deb" && cat router/busybox.config router/busybox-ps.config) |
    sha256sum | cut -c1-16)
busybox=$cache/busybox-$sum
ps=$cache/busybox-ps-$sum
if [ ! -f "$busybox" ] || [ ! -f "$ps" ]; then
    # apt-get source checked the files against the archive's signed lists;
    # dpkg-source can't check the maintainer's signature on the .dsc
    # without debian-keyring, and says so.
    unpack_source "$busybox_deb" "$work/busybox"
    build_busybox "$work/busybox" "$work/busybox/debian/config/pkg/static" \
        router/busybox.config "$busybox"
    build_busybox "$work/busybox" allnoconfig router/busybox-ps.config "$ps"
fi

step "root file system"
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,etc,dev,proc,sys,tmp,root,mnt,var/lib/nvram,var/log}
# /var/run is root's alone (not a link to /tmp): pid files and the store's
# working copy live there, and no other user may plant anything in it.
mkdir -m 0755 "$root/var/run"
cp "$busybox" "$root/bin/busybox"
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

cp "$work/pkg/usr/sbin/dnsmasq" "$root/usr/sbin/"

# ps in /bin, where BusyBox would put the applet's link.
cp "$ps" "$root/bin/ps"
# The mdnspr stand-in, and the library that lets tests move keeperd's
# steady clock forward (docs/ROUTER.md).
mkdir -p "$root/usr/lib"
arm-linux-gnueabi-gcc -O2 -Wall -Wextra -Werror -o "$root/usr/bin/mdnspr" router/src/mdnspr.c
arm-linux-gnueabi-gcc -O2 -Wall -Wextra -Werror -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 \
    -shared -fPIC -o "$root/usr/lib/clockahead.so" router/src/clockahead.c
arm-linux-gnueabi-strip "$root/usr/bin/mdnspr" "$root/usr/lib/clockahead.so"

# keeperd, nvram, the start script and its settings, as our packaging
# installs them; a router's flash has no room for manual pages.
DESTDIR=$root cmake --install build/arm --component router >/dev/null
rm -rf "$root/usr/share/man"
arm-linux-gnueabi-strip "$root/usr/sbin/keeperd" "$root/usr/sbin/keeperd-check" "$root/usr/bin/nvram"

# The shared libraries that the programs need (their NEEDED entries, and
# those of the libraries in turn), each at its path in the packages with
# the links that name it; nothing else of the packages' libraries. The
# image is an initramfs that the kernel unpacks at every boot.
add_file() { # PATH: copies PATH of the packages, what a link names, what an ELF needs
    local target
    [ -e "$root/$1" ] || [ -h "$root/$1" ] && return 0
    mkdir -p "$root/$(dirname "$1")"
    cp -a "$work/pkg/$1" "$root/$1"
    if [ -h "$work/pkg/$1" ]; then
        target=$(readlink "$work/pkg/$1")
        case "$target" in
        /*) add_file "${target#/}" ;;
        *) add_file "$(dirname "$1")/$target" ;;
        esac
    else
        add_libraries "$work/pkg/$1"
    fi
}
add_libraries() { # ELF: the libraries that ELF needs, from the loader's folders
    local needed dir interpreter
    for needed in $(arm-linux-gnueabi-readelf -d "$1" |
        sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        for dir in lib/arm-linux-gnueabi usr/lib/arm-linux-gnueabi lib usr/lib ''; do
            [ -n "$dir" ] || { echo "router: no library $needed in the packages" >&2; exit 1; }
            [ -e "$work/pkg/$dir/$needed" ] && break
        done
        add_file "$dir/$needed"
    done
    interpreter=$(arm-linux-gnueabi-readelf -l "$1" |
        sed -n 's/.*program interpreter: \/\(.*\)\]$/\1/p')
    [ -z "$interpreter" ] || add_file "$interpreter"
}
for program in usr/sbin/dnsmasq usr/sbin/keeperd usr/sbin/keeperd-check usr/bin/nvram bin/ps \
    usr/bin/mdnspr usr/lib/clockahead.so; do
    add_libraries "$root/$program"
done

# Kernel modules, in the order modules.dep gives, dependencies first.
mods=$work/pkg/lib/modules/$KREL
depmod -b "$work/pkg" "$KREL"
mkdir -p "$root/lib/modules/$KREL"
: >"$root/etc/modules"
while read -r m; do
    path=$(grep -E "(^|/)$m\.ko:" "$mods/modules.dep" | head -n 1)
    [ -n "$path" ] || fail "no module $m"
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

# The kernel, uncompressed, as a U-Boot legacy image that QEMU loads where
# it runs: Debian's zImage spends over a second of the boot on unpacking
# itself (xz) under TCG. The image goes 2 MiB above the start of RAM, plus
# the kernel's 32 KiB text offset (at the start of RAM itself the kernel
# stops at its first interrupt under QEMU).
python3 - "$work/pkg/boot/vmlinuz-$KREL" "$out/uImage" <<'EOF'
import lzma
import struct
import sys
import zlib

with open(sys.argv[1], "rb") as f:
    zimage = f.read()
kernel = None
at = zimage.find(b"\xfd7zXZ\x00")
while at >= 0 and kernel is None:
    try:
        kernel = lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(zimage[at:])
    except lzma.LZMAError:
        at = zimage.find(b"\xfd7zXZ\x00", at + 1)
if kernel is None:
    sys.exit("router: no xz-packed kernel in " + sys.argv[1])
load = 0x40000000 + 0x200000 + 0x8000
# magic, header CRC, time, size, load address, entry point, data CRC,
# OS Linux, architecture ARM, type kernel, no compression, name.
header = struct.pack(">7I4B32s", 0x27051956, 0, 0, len(kernel), load, load,
                     zlib.crc32(kernel), 5, 2, 2, 0, b"Linux")
header = header[:4] + struct.pack(">I", zlib.crc32(header)) + header[8:]
with open(sys.argv[2], "wb") as f:
    f.write(header + kernel)
EOF
rm -f "$out/vmlinuz"

step "device tree"
# The virtio-mmio slots and the PCI host are in the tree whatever devices
# are added, so the dump needs no -device options.
qemu-system-arm -M virt,highmem=off,dumpdtb="$work/virt.dtb" -cpu cortex-a15 -m 256 \
    -nographic -net none
dtc -q -I dtb -O dts -o "$work/virt.dts" "$work/virt.dtb"
pl061=$(awk '/pl061@/ { inside = 1 } inside && /phandle = / { gsub(/[<>;]/, "", $3); print $3; exit }' \
    "$work/virt.dts")
[ -n "$pl061" ] || fail "no PL061 in the device tree"
sed "s/PL061_PHANDLE/$pl061/" router/usb-led.dtsi >>"$work/virt.dts"
dtc -q -I dts -O dtb -o "$out/router.dtb" "$work/virt.dts"
step_end
