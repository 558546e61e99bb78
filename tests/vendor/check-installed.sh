#!/bin/sh
# SPDX-License-Identifier: MIT
# The device build's keeperd as it is installed for the router: it holds no
# run-time search path (the build tree's, which finds the stand-ins, is
# removed on install), and it needs the vendor's three libraries and the C
# library, nothing else (no C++ runtime library).
#
# usage: tests/vendor/check-installed.sh READELF DEVICE_BUILD_DIR
set -eu

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 2 ] || usage_error
readelf=$1 build=$2

temp_dir

DESTDIR=$work/root cmake --install "$build" --component router >"$work/log" 2>&1 ||
    { cat "$work/log"; exit 1; }
keeperd=$(find "$work/root" -type f -name keeperd -path '*/sbin/*')
if [ -z "$keeperd" ]; then
    echo "no keeperd installed:"
    cat "$work/log"
    exit 1
fi
"$readelf" -d "$keeperd" >"$work/dynamic"

status=0
if grep -E '\((RPATH|RUNPATH)\)' "$work/dynamic"; then
    echo "the installed keeperd holds a run-time search path"
    status=1
fi
sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' "$work/dynamic" | sort >"$work/needed"
printf '%s\n' libbcm.so libc.so.6 libnvram.so libshared.so >"$work/expected"
if ! cmp -s "$work/needed" "$work/expected"; then
    echo "the installed keeperd needs: $(tr '\n' ' ' <"$work/needed")"
    echo "expected: $(tr '\n' ' ' <"$work/expected")"
    status=1
fi
[ $status -eq 0 ] && echo "installed keeperd needs $(tr '\n' ' ' <"$work/needed")and no search path"
exit $status
