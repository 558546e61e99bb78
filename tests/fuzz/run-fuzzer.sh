#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a libFuzzer binary over a copy of its seed corpus, so that the source
# tree is never written; new inputs it finds die with the copy. Crashing
# inputs are kept in ARTIFACTS.
#
# usage: tests/fuzz/run-fuzzer.sh FUZZER CORPUS ARTIFACTS [LIBFUZZER OPTION...]
set -euo pipefail

if [ $# -lt 3 ] || [ "$1" = --help ]; then
    sed -n '3,7p' "$0" | sed 's/^# \{0,1\}//'
    [ $# -ge 3 ]
    exit
fi
fuzzer=$1 corpus=$2 artifacts=$3
shift 3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$corpus/." "$work/corpus"
mkdir -p "$artifacts" "$work/tmp"
# The fuzzer's own files (a store, for one) go to the copy too.
TMPDIR=$work/tmp "$fuzzer" -artifact_prefix="$artifacts/" "$@" "$work/corpus"
