#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks a device build's dynamic symbols against our declarations of the
# platform calls (keeperd/platform/*.h):
#
#  - what keeperd takes from the platform libraries is exactly the calls that
#    the headers declare, so that a call declared under a wrong name, without
#    C linkage, or somewhere else than in the headers fails;
#  - each library exports the calls of its header and nothing else but what
#    the nvram tool takes from it.
#
# The names of the declarations come from the C compiler itself, which reads
# the headers as the vendor's C libraries are compiled (GCC's -aux-info).
# Names only: a C symbol carries no types, so a wrong parameter type goes
# unseen here.
#
# usage: tests/vendor/check-symbols.sh CC NM KEEPERD NVRAM_TOOL HEADER=LIBRARY...
set -eu

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -ge 5 ] || usage_error
cc=$1 nm=$2 keeperd=$3 tool=$4
shift 4

temp_dir

# The functions that a header declares, one name a line, sorted.
declared() {
    printf '#include "%s"\n' "$1" >"$work/unit.c"
    "$cc" -x c -fsyntax-only -aux-info "$work/aux" "$work/unit.c"
    # Lines like "/* HEADER:13:NC */ extern char *nvram_get (const char *);"
    awk -v header="/* $1:" 'index($0, header) == 1 {
        sub(/ \(.*/, "")
        sub(/.*[ *]/, "")
        print
    }' "$work/aux" | sort -u
}

# The dynamic symbols of a binary, defined or undefined, without versions.
symbols() {
    "$nm" -D "--$1-only" "$2" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u
}

# Prints "MESSAGE: NAME" for each name of the first file missing from the
# second; gives whether there was none.
each_missing() {
    comm -23 "$2" "$3" >"$work/missing"
    awk -v message="$1" '{ print message ": " $0 }' "$work/missing"
    [ ! -s "$work/missing" ]
}

status=0
: >"$work/declared"
: >"$work/exported"
symbols undefined "$tool" >"$work/tool"
for pair in "$@"; do
    header=${pair%%=*}
    library=${pair#*=}
    name=${library##*/}
    declared "$header" >"$work/header"
    if [ ! -s "$work/header" ]; then
        echo "$header declares no function" >&2
        exit 1
    fi
    symbols defined "$library" >"$work/library"
    comm -12 "$work/tool" "$work/library" >"$work/for-tool"
    sort -u "$work/header" "$work/for-tool" >"$work/allowed"
    each_missing "$header declares, $name does not export" "$work/header" "$work/library" ||
        status=1
    each_missing "$name exports, not declared nor taken by the nvram tool" \
        "$work/library" "$work/allowed" || status=1
    echo "$name exports: $(tr '\n' ' ' <"$work/library")"
    sort -u -o "$work/declared" "$work/declared" "$work/header"
    sort -u -o "$work/exported" "$work/exported" "$work/library"
done

symbols undefined "$keeperd" >"$work/imports"
comm -12 "$work/imports" "$work/exported" >"$work/taken"
each_missing "keeperd takes, no header declares" "$work/taken" "$work/declared" || status=1
each_missing "declared, keeperd does not take" "$work/declared" "$work/taken" || status=1
echo "declared in the headers: $(tr '\n' ' ' <"$work/declared")"
echo "keeperd takes from the libraries: $(tr '\n' ' ' <"$work/taken")"
if [ $status -ne 0 ]; then
    echo "keeperd's platform symbols differ from the declarations"
    exit 1
fi
echo "keeperd's platform symbols match the declarations"
