#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/scripts/test-demo.sh
#
# scripts/demo.sh as the user nobody, in a copy of this checkout that
# nobody owns, with its output to a pipe, to a file in a folder that others
# can write (as /tmp) and to a terminal: each run ends with status 0 and
# shows keeperd at work (the WAN link's changes and the console commands
# they run, the LED blinking, SIGUSR1's line, the WPS line, the store and
# the stamped image), with no refusal. Becoming nobody takes root: without
# it the test is skipped (exit status 77).
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 0 ] || usage_error
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: becoming the user nobody takes root"
    exit 77
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
temp_dir
chmod 0755 "$work"
"$top/scripts/copy-sources.sh" "$work/src"
chown -R nobody:nogroup "$work/src"
mkdir -m 1777 "$work/shared"

# as_nobody COMMAND: runs the shell command line as nobody, in the copy,
# with a clean environment.
as_nobody() {
    (cd "$work/src" && setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
        sh -c "$1")
}

expected=(
    "wan port link DOWN"
    "wan port link UP"
    "[ifconfig eth0 203.0.113.7 netmask 255.255.255.0]"
    "trigger=timer delay_on=166 delay_off=166"
    "Security mode has changed."
    "Stop WPS LED abnormal blinking"
    "DeviceURL=Bob's router"
    "Successful add header in firmware."
)
# check HOW OUTPUT STATUS: the run's status and what its output shows.
check() {
    [ "$3" -eq 0 ] || fault "to $1: exit status $3"
    for line in "${expected[@]}"; do
        grep -qF -- "$line" "$2" || fault "to $1: no '$line'"
    done
    if grep -i 'refused' "$2"; then
        fault "to $1: a refusal"
    fi
}

status=0
as_nobody 'scripts/demo.sh 2>&1 | cat' >"$work/pipe" || status=$?
check "a pipe" "$work/pipe" $status
status=0
as_nobody "scripts/demo.sh >$work/shared/out 2>&1" || status=$?
check "a file in a folder others can write" "$work/shared/out" $status
status=0
as_nobody 'SHELL=/bin/sh script -qec scripts/demo.sh /dev/null' >"$work/terminal" </dev/null || status=$?
check "a terminal" "$work/terminal" $status

[ "$faults" -eq 0 ] || { cat "$work/pipe"; exit 1; }
echo "scripts/demo.sh runs as nobody, to a pipe, a file in a shared folder and a terminal"
