#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing need on a Debian machine (as root),
# asking apt only for the packages that are missing.
set -euo pipefail

packages=(
    cmake make g++ git
    libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev
    g++-arm-linux-gnueabi g++-i686-linux-gnu qemu-user libc6-i386 lib32stdc++6
    busybox iproute2 util-linux procps clang-format libfaketime strace
    shellcheck mandoc groff-base systemd
    clang libclang-rt-14-dev
    # the emulated router (router/)
    qemu-system-arm device-tree-compiler socat cpio kmod e2fsprogs python3
    # the Debian package (scripts/check-deb.sh)
    build-essential dpkg-dev debhelper lintian
    # Buildroot (scripts/check-buildroot.sh): what its dependency check asks
    # for, and utils/check-package's Python modules
    file wget unzip bc patch perl rsync autoconf automake libtool
    python3-magic python3-flake8
)

# The emulated router is built from Debian's armel and armhf packages.
for arch in armel armhf; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "setup: dpkg lacks architecture $arch; run as root to add it" >&2
            exit 1
        fi
        dpkg --add-architecture "$arch"
        apt-get update -qq
    fi
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages: ${missing[*]}; run as root to install them" >&2
        exit 1
    fi
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
