#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: scripts/check-shell.sh
#
# Runs shellcheck on every shell script of the repository: *.sh files and
# every file whose first line starts a shell, the init scripts and the
# settings file, whose NAME=VALUE lines are shell assignments too, included.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
cd "$(dirname "$0")/.."

status=0
checked=0
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    first=$(head -n 1 "$file" | tr -d '\0')
    options=()
    case "$file" in
    packaging/keeperd.default)
        # NAME=VALUE lines that the start script reads: none is used here.
        options=(--shell=sh --exclude=SC2034)
        ;;
    *)
        case "$first" in
        '#!/bin/sh /etc/rc.common')
            # OpenWrt's rc.common reads START, STOP and USE_PROCD, and its
            # BusyBox ash has `local`.
            options=(--shell=sh --exclude=SC2034 --exclude=SC3043)
            ;;
        '#!'*sh | '#!'*sh' '* | '#!/usr/bin/env bash'*) ;;
        *)
            case "$file" in
            *.sh) ;;
            *) continue ;;
            esac
            ;;
        esac
        ;;
    esac
    checked=$((checked + 1))
    shellcheck -x "${options[@]}" "$file" || status=1
done < <(git ls-files -z --cached --others --exclude-standard)
echo "check-shell: $checked scripts checked"
exit $status
