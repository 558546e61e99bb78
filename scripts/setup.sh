#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/setup.sh [JOB]
#        scripts/setup.sh --list JOB
#
# Installs on a Debian machine (as root) the packages that a job needs,
# asking apt only for those that are missing. JOB is one of
#   router  the main job, scripts/router.sh: the build of the emulated
#           router (router/build.sh: CMake, the ARM cross compiler, the
#           image's tools) and its boot (router/boot.sh: QEMU, the store
#           disk, the WAN peer); dpkg gets the armel and armhf
#           architectures, whose packages the router is made of
#   tests   scripts/test-all.sh: every preset and its tests, the router's
#           tests (the router's packages included) and the packaging checks
#   all     both, and what the benchmarks need besides (the default)
#   demo    scripts/demo.sh: the programs' plain build (CMake, make, g++)
# --list JOB prints the job's packages, one a line, and installs nothing.
# apt and dpkg print no progress; with nothing missing, nothing is printed.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

list=0
case "${1:-}" in
-h | --help)
    show_help
    exit 0
    ;;
--list)
    list=1
    shift
    [ $# -eq 1 ] || usage_error "--list needs a job"
    ;;
esac
[ $# -le 1 ] || usage_error
job=${1:-all}

# router/build.sh, router/boot.sh, router/timeline.py and routerlib.py.
# The kernel's build files for the vendor module come from the router's
# package cache, unpacked, not installed: the libraries of its programs
# (linux-kbuild's) are named here.
router=(
    cmake make g++-arm-linux-gnueabi # keeperd (arm preset), the vendor module
    libelf1 libssl3 # the kernel's build programs
    qemu-system-arm device-tree-compiler # the device tree, the machine itself
    cpio kmod # the initramfs, depmod
    e2fsprogs # the store disk (mkfs.ext4)
    busybox iproute2 util-linux # udhcpd, the tap device, unshare
    python3 # the timeline
)
# scripts/test-all.sh, besides the router's tests.
tests=(
    cmake make g++ git
    libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev
    g++-arm-linux-gnueabi g++-i686-linux-gnu qemu-user libc6-i386 lib32stdc++6
    busybox iproute2 util-linux procps clang-format libfaketime strace
    shellcheck mandoc groff-base systemd
    clang libclang-rt-14-dev
    # the Debian package (scripts/check-deb.sh)
    build-essential dpkg-dev debhelper lintian
    # Buildroot (scripts/check-buildroot.sh): what its dependency check asks
    # for, and utils/check-package's Python modules
    file wget unzip bc patch perl rsync autoconf automake libtool
    python3-magic python3-flake8
)
# scripts/demo.sh: a plain build of the programs, which any user can run.
demo=(cmake make g++)
# The benchmarks (bench/), besides the tests' set.
bench=(
    debootstrap # bench/main_job.sh --fresh-setup: a minimal Debian 12
)
case "$job" in
router) packages=("${router[@]}") ;;
tests) packages=("${tests[@]}" "${router[@]}") ;;
all) packages=("${tests[@]}" "${router[@]}" "${bench[@]}") ;;
demo) packages=("${demo[@]}") ;;
*) usage_error "no job $job" ;;
esac
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

if [ $list -eq 1 ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

root() { # WHAT: fails unless root may do WHAT
    [ "$(id -u)" -eq 0 ] || fail "$1; run as root"
}

# The emulated router is made of Debian's armel and armhf packages.
# Their package lists come with the next update. The demo needs neither.
update=0
archs=(armel armhf)
[ "$job" != demo ] || archs=()
for arch in "${archs[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        root "dpkg lacks architecture $arch"
        dpkg --add-architecture "$arch"
        update=1
    fi
done

# One dpkg-query for all: a package that was never installed has no line
# (and dpkg-query says so on standard error).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
    awk '/ install ok installed$/ { print $1 }' | sort -u) || true
mapfile -t missing < <(printf '%s\n' "${packages[@]}" | grep -vxF -f <(echo "$installed") || true)

export DEBIAN_FRONTEND=noninteractive
# No pseudo-terminal for dpkg: on one, it draws its progress
# ("Reading database ... 5%") into every log.
apt_options=(-qq -o Dpkg::Use-Pty=0)
if [ ${#missing[@]} -gt 0 ]; then
    root "missing packages: ${missing[*]}"
    echo "setup: installing ${missing[*]}"
    apt-get "${apt_options[@]}" update
    apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
elif [ $update -eq 1 ]; then
    apt-get "${apt_options[@]}" update
fi
