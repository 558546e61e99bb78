#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies the files of this checkout as git sees them (tracked ones and new
# ones it doesn't ignore, committed or not; no build folders) into DEST,
# so that a check can build a clean tree that holds today's changes.
set -euo pipefail

usage() {
    echo "usage: scripts/copy-sources.sh [-h|--help] DEST"
    sed -n '3,5s/^# \{0,1\}//p' "$0"
}

case "${1:-}" in
-h | --help)
    usage
    exit 0
    ;;
'' | -*)
    usage >&2
    exit 2
    ;;
esac

dest=$(realpath -m "$1")
cd "$(dirname "$0")/.."
mkdir -p "$dest"
# A file deleted but not yet staged is still listed: it is left out.
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$dest"
