#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-buildroot.sh [DIR]
#
# Builds our Buildroot package inside a real Buildroot, offline, and checks
# what it gives:
#  - `make keeperd` and `make host-keeperd` succeed, with the source from
#    this checkout (KEEPERD_OVERRIDE_SRCDIR);
#  - the target holds keeperd, nvram, S95keeperd and /etc/default/keeperd,
#    and no image tool or its man page; the image tools were not compiled;
#  - built as a board that moves the store does (KEEPERD_CONF_OPTS in its
#    copy of keeperd.mk), keeperd, nvram and /etc/default/keeperd name the
#    moved store, and none of the package's files the default;
#  - keeperd, built as a router with a small flash builds it (Thumb
#    instructions, optimised for size, Buildroot's default hardening), is
#    within 48 KiB stripped and needs only the C library;
#  - the host package gives fwstamp and fwinfo, which stamp and check an
#    image;
#  - utils/check-package reports no warning for our files;
#  - the release tarball, placed in the download folder, passes Buildroot's
#    own hash check with the release's keeperd.hash, and a changed one
#    fails it.
# DIR holds the Buildroot snapshot and the prepared pkgconf and patchelf
# sources (default: ../shared/buildroot beside the project root). Without
# a snapshot the check says so and is skipped; under CI=true it fails.
# Buildroot, the toolchain copy and the host packages are kept between runs
# in ${XDG_CACHE_HOME:-$HOME/.cache}/keeperd-buildroot.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"

cd "$(dirname "$0")/.."
files=$(realpath -m "${1:-../shared/buildroot}")

snapshot=$({ find "$files" -maxdepth 1 -name 'buildroot-*.tar.gz' 2>/dev/null || true; } |
    sort | tail -n 1)
if [ -z "$snapshot" ]; then
    [ "${CI:-}" != true ] || fail "no Buildroot snapshot in $files, and CI must build it"
    echo "check-buildroot: no Buildroot snapshot in $files: skipped"
    exit 0
fi
pkgconf=$(find "$files" -maxdepth 1 -name 'pkgconf-*-prepared.tar.gz' | sort | tail -n 1)
patchelf=$(find "$files" -maxdepth 1 -name 'patchelf-*-prepared.tar.gz' | sort | tail -n 1)
if [ -z "$pkgconf" ] || [ -z "$patchelf" ]; then
    fail "$files lacks the prepared pkgconf or patchelf"
fi

triple=arm-linux-gnueabi
command -v "$triple-g++" >/dev/null || fail "no $triple-g++ (scripts/setup.sh installs it)"
gcc_major=$("$triple-gcc" -dumpversion | cut -d. -f1)
sysroot=/usr/$triple
headers=$(awk '/LINUX_VERSION_CODE/ { print int($3 / 65536) "_" int($3 / 256) % 256 }' \
    "$sysroot/include/linux/version.h")
[ -n "$headers" ] || fail "no kernel headers version in $sysroot/include/linux/version.h"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/keeperd-buildroot
mkdir -p "$cache"
# One run at a time uses the cached output folder.
exec 9>"$cache/lock"
flock 9

temp_dir

started=$SECONDS
elapsed() { echo "$((SECONDS - started)) s"; }

# Buildroot, unpacked once per snapshot.
name=$(basename "$snapshot" .tar.gz)
br=$cache/$name
if [ ! -e "$br/.unpacked" ]; then
    echo "== unpacking $name"
    rm -rf "$br" "$br.tmp"
    mkdir -p "$br.tmp"
    tar -xzf "$snapshot" -C "$br.tmp" --strip-components=1
    touch "$br.tmp/.unpacked"
    mv "$br.tmp" "$br"
fi

# Buildroot refuses Debian's cross compiler as it stands: it reports
# --with-sysroot=/, the mark of a toolchain that can't be moved. A copy of
# it finds everything relative to itself, so the copy is used, its headers
# where Buildroot looks for a sysroot's (usr/include), and its gcc, g++ and
# cpp behind wrappers that drop that option from what a bare -v reports.
toolchain_version=$(dpkg-query -W -f='${Version}' "g++-$gcc_major-$triple")
toolchain=$cache/toolchain-$toolchain_version
if [ ! -e "$toolchain/.copied" ]; then
    echo "== copying the $triple toolchain (gcc $toolchain_version)"
    rm -rf "$cache"/toolchain-*
    tmp=$toolchain.tmp
    mkdir -p "$tmp/bin" "$tmp/lib"
    cp -a /usr/bin/"$triple"-* "$tmp/bin/"
    cp -a /usr/lib/gcc-cross "$tmp/lib/"
    cp -a "$sysroot" "$tmp/"
    mkdir -p "$tmp/$triple/usr"
    mv "$tmp/$triple/include" "$tmp/$triple/usr/include"
    ln -s usr/include "$tmp/$triple/include"
    for tool in gcc g++ cpp; do
        rm "$tmp/bin/$triple-$tool"
        cat >"$tmp/bin/$triple-$tool" <<EOF
#!/bin/sh
# Buildroot's check of the toolchain reads the configure line of a bare -v.
real="\$(dirname "\$0")/$triple-$tool-$gcc_major"
if [ "\$#" -eq 1 ] && [ "\$1" = -v ]; then
	"\$real" -v 2>&1 | sed 's| --with-sysroot=/ | |' >&2
	exit 0
fi
exec "\$real" "\$@"
EOF
        chmod 755 "$tmp/bin/$triple-$tool"
    done
    touch "$tmp/.copied"
    mv "$tmp" "$toolchain"
fi

# Debian 12's tar is 1.34; Buildroot asks for 1.35 only for the tarballs it
# makes of version-control checkouts, which this build has none of.
mkdir -p "$cache/bin"
cat >"$cache/bin/tar" <<'EOF'
#!/bin/sh
if [ "$#" -eq 1 ] && [ "$1" = --version ]; then
	echo "tar (GNU tar) 1.35"
	exit 0
fi
exec /bin/tar "$@"
EOF
chmod 755 "$cache/bin/tar"

# Any download would leave the machine: every source is here, so a
# download is an error.
cat >"$cache/bin/no-download" <<'EOF'
#!/bin/sh
echo "check-buildroot: Buildroot tried to download; this build is offline" >&2
exit 1
EOF
chmod 755 "$cache/bin/no-download"

defconfig=$work/keeperd_defconfig
cat >"$defconfig" <<EOF
BR2_arm=y
BR2_arm926t=y
BR2_ARM_INSTRUCTIONS_THUMB=y
BR2_OPTIMIZE_S=y
BR2_JLEVEL=2
BR2_WGET="$cache/bin/no-download"
BR2_BACKUP_SITE=""
BR2_TOOLCHAIN_EXTERNAL=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM=y
BR2_TOOLCHAIN_EXTERNAL_PREINSTALLED=y
BR2_TOOLCHAIN_EXTERNAL_PATH="$toolchain"
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_PREFIX="$triple"
BR2_TOOLCHAIN_EXTERNAL_GCC_$gcc_major=y
BR2_TOOLCHAIN_EXTERNAL_HEADERS_$headers=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_GLIBC=y
BR2_TOOLCHAIN_EXTERNAL_CXX=y
BR2_TOOLCHAIN_EXTERNAL_OPENMP=y
# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set
# BR2_TARGET_ROOTFS_TAR is not set
BR2_PACKAGE_KEEPERD=y
BR2_PACKAGE_HOST_KEEPERD=y
EOF

# The output folder is kept for as long as what it was built from is the
# same: the snapshot, the prepared sources, the toolchain and the settings.
key=$(cat "$snapshot" "$pkgconf" "$patchelf" "$defconfig" | sha256sum | cut -c1-16)
out=$cache/output-$key
if [ ! -e "$out/.configured" ]; then
    find "$cache" -maxdepth 1 -name 'output-*' -exec rm -rf {} +
fi
mkdir -p "$out"

# The external tree: our package folder as packaging/buildroot holds it.
external=$cache/external
rm -rf "$external"
mkdir -p "$external/package"
cp -a packaging/buildroot "$external/package/keeperd"
# The store on a partition of its own, as a board sets it.
moved=/data/nvram/nvram
echo "KEEPERD_CONF_OPTS += -DKEEPERD_DEFAULT_NVRAM_COMMIT_FILE=$moved" \
    >>"$external/package/keeperd/keeperd.mk"
cat >"$external/external.desc" <<'EOF'
name: KEEPERD
desc: keeperd and the image tools
EOF
cat >"$external/Config.in" <<'EOF'
source "$BR2_EXTERNAL_KEEPERD_PATH/package/keeperd/Config.in"
source "$BR2_EXTERNAL_KEEPERD_PATH/package/keeperd/Config.in.host"
EOF
cat >"$external/external.mk" <<'MK'
include $(sort $(wildcard $(BR2_EXTERNAL_KEEPERD_PATH)/package/*/*.mk))
MK

# The checkout's files as git sees them, committed or not.
source=$work/source
scripts/copy-sources.sh "$source"

local_mk() { # [KEEPERD-SOURCE]: the prepared sources, and ours when given
    {
        echo "HOST_PKGCONF_OVERRIDE_SRCDIR = $cache/pkgconf"
        echo "HOST_PATCHELF_OVERRIDE_SRCDIR = $cache/patchelf"
        [ $# -eq 0 ] || echo "KEEPERD_OVERRIDE_SRCDIR = $1"
    } >"$out/local.mk"
}
for prepared in "$pkgconf" "$patchelf"; do
    dir=$cache/$(basename "$prepared" | sed 's/-.*//')
    if [ ! -e "$dir/.unpacked" ]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        tar -xzf "$prepared" -C "$dir" --strip-components=1
        touch "$dir/.unpacked"
    fi
done

export BR2_DL_DIR=$work/dl
brmake() {
    make -C "$br" O="$out" TAR="$cache/bin/tar" "$@"
}
log=$work/make.log
brmake_logged() { # TARGET...: make, with its output in the log unless it fails
    if ! brmake "$@" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        fail "make $* failed"
    fi
}

echo "== configuring ($(elapsed))"
local_mk "$source"
brmake_logged BR2_EXTERNAL="$external" BR2_DEFCONFIG="$defconfig" defconfig
touch "$out/.configured"

# What keeperd's build needs (the toolchain import, host-pkgconf and
# host-patchelf) is built once; the target as it stood then is kept, so
# that each run checks what this run's keeperd installed.
if [ ! -e "$out/.dependencies" ]; then
    echo "== building the toolchain import and host packages ($(elapsed))"
    brmake_logged keeperd-depends host-keeperd-depends
    rm -rf "$out/target.base"
    cp -a "$out/target" "$out/target.base"
    touch "$out/.dependencies"
fi
rm -rf "$out/target"
cp -a "$out/target.base" "$out/target"
rm -f "$out/host/bin/fwstamp" "$out/host/bin/fwinfo"

echo "== make keeperd host-keeperd ($(elapsed))"
brmake_logged keeperd-dirclean host-keeperd-dirclean
brmake_logged keeperd host-keeperd

echo "== the target ($(elapsed))"
target=$out/target
for f in usr/sbin/keeperd usr/sbin/keeperd-check usr/bin/nvram etc/init.d/S95keeperd \
    etc/default/keeperd; do
    [ -f "$target/$f" ] || fail "the target lacks /$f"
done
[ -x "$target/etc/init.d/S95keeperd" ] || fail "/etc/init.d/S95keeperd is not executable"
found=$(cd "$target" && find . -name 'fwstamp*' -o -name 'fwinfo*')
[ -z "$found" ] || fail "the target holds the build host's $found"
compiled=$(find "$out/build" -path "$out/build/keeperd-*" -type f \( -name fwstamp -o -name fwinfo \))
[ -z "$compiled" ] || fail "the target build compiled $compiled"
for f in usr/sbin/keeperd usr/bin/nvram; do
    grep -qaF "$moved" "$target/$f" || fail "/$f doesn't name the store $moved"
done
grep -qx "#NVRAM_COMMIT_FILE=$moved" "$target/etc/default/keeperd" ||
    fail "/etc/default/keeperd doesn't show the store $moved"
for f in usr/sbin/keeperd usr/bin/nvram etc/init.d/S95keeperd etc/default/keeperd; do
    ! grep -qaF /var/lib/nvram "$target/$f" || fail "/$f names the default store, /var/lib/nvram"
done

stripped=$work/keeperd
"$out/host/bin/$triple-strip" -o "$stripped" "$target/usr/sbin/keeperd"
size=$(stat -c %s "$stripped")
needed=$("$out/host/bin/$triple-readelf" -d "$stripped" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p')
echo "keeperd: $size bytes stripped, needs: $(echo "$needed" | xargs)"
[ "$size" -le $((48 * 1024)) ] || fail "keeperd is $size bytes stripped, more than 48 KiB"
# glibc's dynamic loader is part of the C library: Buildroot's default
# stack protector takes its guard from there on ARM.
for lib in $needed; do
    case "$lib" in
    libc.so.6 | ld-linux*.so.*) ;;
    *) fail "keeperd needs $lib, which is not the C library" ;;
    esac
done

echo "== the host tools ($(elapsed))"
image=$work/image.bin
printf 'firmware' >"$image"
"$out/host/bin/fwstamp" "$image" >/dev/null || fail "the host's fwstamp failed"
"$out/host/bin/fwinfo" -q "$image" || fail "the host's fwinfo doesn't take the stamped image"
printf 'x' >>"$image"
! "$out/host/bin/fwinfo" -q "$image" || fail "the host's fwinfo takes a changed image"

echo "== utils/check-package ($(elapsed))"
rm -rf "$external/package/keeperd"
cp -a packaging/buildroot "$external/package/keeperd"
check_package() { # check-package's report on our package folder
    (cd "$external" && /usr/bin/python3 "$br/utils/check-package" -b package/keeperd/* 2>&1) || true
}
report=$(check_package)
echo "$report"
echo "$report" | grep -q '^0 warnings generated$' || fail "check-package warns about our files"
# An executable start script is what it warned about before: it still does.
chmod 755 "$external/package/keeperd/S95keeperd"
check_package | grep -q 'S95keeperd:0: This file does not need to be executable' ||
    fail "check-package no longer notices an executable start script"
chmod 644 "$external/package/keeperd/S95keeperd"

echo "== the release tarball and Buildroot's hash check ($(elapsed))"
scripts/release.sh "$work/dist" >/dev/null
rm -rf "$external/package/keeperd"
cp -a "$work/dist/buildroot/keeperd" "$external/package/keeperd"
version=$(sed -n 's/^KEEPERD_VERSION = //p' "$external/package/keeperd/keeperd.mk")
tarball=keeperd-$version.tar.gz
cp "$work/dist/$tarball" "$work/release.tar.gz"
printf 'x' | cat "$work/release.tar.gz" - >"$work/changed.tar.gz"
local_mk
# hash_check HASH-FILE TARBALL OUTCOME: Buildroot's download step with that
# keeperd.hash and that file in its download folder; OUTCOME is "ok" or
# the start of the error it must stop with. Removing the package's build
# folder, as keeperd-dirclean does, makes the step run again.
hash_check() {
    cp "$1" "$external/package/keeperd/keeperd.hash"
    mkdir -p "$BR2_DL_DIR/keeperd"
    cp "$2" "$BR2_DL_DIR/keeperd/$tarball"
    rm -rf "$out/build/keeperd-$version"
    if brmake keeperd-source >"$log" 2>&1; then
        [ "$3" = ok ] && grep -q "^$tarball: OK (sha256: " "$log" && return 0
    else
        [ "$3" != ok ] && grep -q "^ERROR: $3" "$log" && return 0
    fi
    cat "$log"
    fail "with $1 and $2, Buildroot's download step did not end with: $3"
}
hash_check "$work/dist/buildroot/keeperd/keeperd.hash" "$work/release.tar.gz" ok
hash_check "$work/dist/buildroot/keeperd/keeperd.hash" "$work/changed.tar.gz" "$tarball has wrong sha256 hash"
hash_check packaging/buildroot/keeperd.hash "$work/release.tar.gz" "No hash found for $tarball"
rm -rf "$out/build/keeperd-$version"

echo "check-buildroot: all checks passed in $(elapsed)"
