#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/scripts/test-help.sh
#
# Every script of the build machine (the files starting with #! under
# scripts/, bench/, router/ but not the router's own file system, and the
# shell scripts under tests/) answers -h and --help with a usage text on
# standard output and exit 0, and an unknown option with its usage on
# standard error and exit 2; and it does so before it installs or builds
# anything: on PATH, stand-ins for apt, dpkg, the compilers, CMake, make,
# QEMU and git record any call and fail.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/../.."
temp_dir

mkdir "$work/bin"
for tool in apt apt-get dpkg dpkg-query dpkg-buildpackage cmake ctest make gcc g++ cc c++ \
    arm-linux-gnueabi-gcc arm-linux-gnueabi-g++ qemu-system-arm qemu-arm mkfs.ext4 unshare \
    git shellcheck lintian wget sudo flock; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done

scripts=()
while IFS= read -r path; do
    case "$path" in
    router/rootfs/*) continue ;;
    scripts/* | bench/* | router/*) [ "$(head -c 2 "$path")" = '#!' ] || continue ;;
    tests/*.sh) ;;
    *) continue ;;
    esac
    scripts+=("$path")
done < <(git ls-files)
[ ${#scripts[@]} -gt 20 ] || fail "only ${#scripts[@]} scripts found: ${scripts[*]}"

for script in "${scripts[@]}"; do
    for option in -h --help --no-such-option; do
        status=0
        PATH="$work/bin:$PATH" timeout 20 "./$script" "$option" </dev/null >"$work/out" 2>"$work/err" ||
            status=$?
        if [ "$option" = --no-such-option ]; then
            [ $status -eq 2 ] || fault "$script $option: exit status $status, not 2"
            grep -q '^usage: ' "$work/err" || fault "$script $option: no usage on standard error"
        else
            [ $status -eq 0 ] || fault "$script $option: exit status $status"
            grep -q "^usage: $script" "$work/out" || fault "$script $option: no 'usage: $script' line"
            [ ! -s "$work/err" ] || fault "$script $option wrote to standard error: $(cat "$work/err")"
        fi
        if [ -s "$work/calls" ]; then
            fault "$script $option ran: $(cat "$work/calls")"
            : >"$work/calls"
        fi
    done
done
[ "$faults" -eq 0 ] || exit 1
echo "${#scripts[@]} scripts answer -h, --help and an unknown option, and run nothing"
