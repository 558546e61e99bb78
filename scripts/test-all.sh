#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/test-all.sh [PRESET...]
#
# Checks the run bits of the scripts and of the README's commands
# (scripts/check-run-bits.sh, which needs only git), installs what the
# tests need (scripts/setup.sh tests), checks the formatting, then builds
# every preset (or the PRESETs named) and runs all of its tests: host, sanitizers, ARM under qemu-arm, x86 under
# qemu-i386, device builds against stand-ins of the vendor's libraries, and
# the fuzzers for a short while each. A full run (no presets
# named) then checks what packagers get: license lines, shell scripts, the
# documents against the code and each other, the plain build, install
# components, reproducibility, man pages, the systemd unit, the release,
# the Debian package of the image tools, and our package built inside
# Buildroot.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
cd "$(dirname "$0")/.."

status=0
scripts/check-run-bits.sh || status=1
scripts/setup.sh tests

presets=(default asan arm i686 vendor vendor-arm fuzz)
[ $# -gt 0 ] && presets=("$@")

jobs=$(nproc)
for preset in "${presets[@]}"; do
    echo "==== preset $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    if [ "$preset" = default ]; then
        cmake --build --preset default --target format-check
    fi
    ctest --preset "$preset" -j "$jobs" || status=1
done
if [ $# -eq 0 ]; then
    echo "==== packaging checks"
    scripts/check-spdx.sh || status=1
    scripts/check-shell.sh || status=1
    scripts/check-docs.sh || status=1
    scripts/check-install.sh || status=1
    scripts/check-release.sh || status=1
    scripts/check-deb.sh || status=1
    scripts/check-buildroot.sh || status=1
fi
exit $status
