#!/bin/sh
# SPDX-License-Identifier: MIT
# A device build whose vendor libraries can't all be found stops at
# configure time, with a message that names the missing library and the
# setting. Each case configures the tree in a folder of its own, which holds
# some of the stand-in libraries.
#
# usage: tests/vendor/check-missing-library.sh SOURCE_DIR STANDIN_DIR [CMAKE_ARGUMENT...]
set -eu

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -ge 2 ] || usage_error
source=$1 standins=$2
shift 2

temp_dir

status=0
# check NAME LIBRARIES MESSAGE [CMAKE_ARGUMENT...]: configuring with only
# LIBRARIES in the folder fails and says MESSAGE (@ stands for the folder).
check() {
    name=$1 present=$2
    dir=$work/$name
    expected=$(printf '%s\n' "$3" | sed "s|@|$dir/libs|")
    shift 3
    mkdir -p "$dir/libs"
    for lib in $present; do
        ln -s "$standins/lib$lib.so" "$dir/libs/lib$lib.so"
    done
    if cmake -S "$source" -B "$dir/build" -DKEEPERD_VENDOR_PLATFORM=ON -DBUILD_TESTING=OFF \
        "$@" >"$dir/log" 2>&1; then
        echo "$name: configured, but should have said: $expected"
        status=1
    # CMake wraps its messages: compare with the blanks run together.
    elif tr -s ' \n' '  ' <"$dir/log" | grep -qF "$expected"; then
        echo "$name: $expected"
    else
        echo "$name: failed without saying: $expected"
        cat "$dir/log"
        status=1
    fi
}

check unset "nvram shared bcm" \
    "KEEPERD_VENDOR_PLATFORM is on but KEEPERD_VENDOR_LIB_DIR is not set" "$@"
check no-nvram "shared bcm" \
    "The vendor's libnvram is not in KEEPERD_VENDOR_LIB_DIR (@)" \
    "-DKEEPERD_VENDOR_LIB_DIR=$work/no-nvram/libs" "$@"
check no-bcm "nvram shared" \
    "The vendor's libbcm is not in KEEPERD_VENDOR_LIB_DIR (@)" \
    "-DKEEPERD_VENDOR_LIB_DIR=$work/no-bcm/libs" "$@"
exit $status
