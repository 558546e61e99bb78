#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/platform/test-commit-default.sh NVRAM DEFAULT
#
# NVRAM is an nvram tool built with DEFAULT as the committed copy's default
# (KEEPERD_DEFAULT_NVRAM_COMMIT_FILE). While NVRAM_COMMIT_FILE is unset, a
# commit writes DEFAULT, making its folder, and a later run reads the store
# from there; with NVRAM_COMMIT_FILE set, the setting wins.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 2 ] || usage_error
nvram=$1 default=$2
temp_dir

# A tool that doesn't hold DEFAULT would commit to the machine's own store:
# it is not run.
grep -qaF "$default" "$nvram" || fail "$nvram doesn't hold the default $default"
rm -rf "$(dirname "$default")"
unset NVRAM_COMMIT_FILE
export NVRAM_FILE=$work/nvram
"$nvram" set probe=default
"$nvram" commit
[ -f "$default" ] || fail "the commit didn't write $default"
[ "$(tr '\0' '\n' <"$default")" = probe=default ] || fault "$default holds $(tr '\0' ' ' <"$default")"
# After a boot there is no working copy: the store is the committed copy.
rm "$NVRAM_FILE"
[ "$("$nvram" get probe)" = default ] || fault "the store isn't read from $default"

NVRAM_COMMIT_FILE=$work/elsewhere "$nvram" set probe=setting
NVRAM_COMMIT_FILE=$work/elsewhere "$nvram" commit
[ -f "$work/elsewhere" ] || fault "NVRAM_COMMIT_FILE was not written"
[ "$(tr '\0' '\n' <"$default")" = probe=default ] || fault "$default changed under NVRAM_COMMIT_FILE"

[ "$faults" -eq 0 ] || exit 1
echo "the build's default committed copy is written and read while NVRAM_COMMIT_FILE is unset"
