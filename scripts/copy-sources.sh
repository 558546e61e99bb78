#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/copy-sources.sh DEST
#
# Copies the files of this checkout as git sees them (tracked ones and new
# ones it doesn't ignore, committed or not; no build folders) into DEST,
# so that a check can build a clean tree that holds today's changes.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -eq 1 ] || usage_error

dest=$(realpath -m "$1")
cd "$(dirname "$0")/.."
mkdir -p "$dest"
# A file deleted but not yet staged is still listed: it is left out.
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$dest"
