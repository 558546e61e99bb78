#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a libFuzzer binary over a copy of its seed corpus, so that the source
# tree is never written; new inputs it finds die with the copy. Crashing
# inputs are kept in ARTIFACTS.
#
# usage: tests/fuzz/run-fuzzer.sh FUZZER CORPUS ARTIFACTS [LIBFUZZER OPTION...]
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -ge 3 ] || usage_error
fuzzer=$1 corpus=$2 artifacts=$3
shift 3

temp_dir
cp -R "$corpus/." "$work/corpus"
mkdir -p "$artifacts" "$work/tmp"
# The fuzzer's own files (a store, for one) go to the copy too.
TMPDIR=$work/tmp "$fuzzer" -artifact_prefix="$artifacts/" "$@" "$work/corpus"
