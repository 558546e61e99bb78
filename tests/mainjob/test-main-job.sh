#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: tests/mainjob/test-main-job.sh quiet | failing
#
# The main job's output (scripts/router.sh), with the router's packages,
# vendor module and arm build already made (the router.image test makes
# them), into a build folder of the test's own:
#   quiet    every line before the timeline is a phase with its time, setup
#            first and the boot last; the timeline plays to its end; the
#            tools' output is in the logs only
#   failing  a phase whose tool fails (a stand-in on PATH that says why and
#            fails) ends the job with a non-zero status, the end of the
#            phase's log and the log's path: setup (apt can't reach its
#            mirror), the root file system (cpio can't write), the boot
#            (QEMU can't start); with -v, the tools' output is shown as it
#            comes
# Needs root (setup may install, the WAN peer lives in a network namespace);
# skipped otherwise, with exit status 77.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"
no_options "$@"
[ $# -eq 1 ] || usage_error
case "$1" in
quiet | failing) ;;
*) usage_error "no case $1" ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the main job needs root (its WAN peer lives in a network namespace)"
    exit 77
fi
router_sh=$(cd "$(dirname "$0")/../.." && pwd)/scripts/router.sh
temp_dir

# main_job [OPTION...]: scripts/router.sh into $work/router, with $work/bin
# first on PATH; standard output in $work/out, standard error in $work/err;
# gives its exit status.
main_job() {
    local status=0
    PATH="$work/bin:$PATH" "$router_sh" --out "$work/router" "$@" </dev/null \
        >"$work/out" 2>"$work/err" || status=$?
    return $status
}
phase_line='^[a-z][a-z ()]* [0-9]+(\.[0-9])? s$'
mkdir -p "$work/bin"

if [ "$1" = quiet ]; then
    main_job || fault "exit status $?: $(cat "$work/err")"
    timeline=$(grep -n -m 1 '^$' "$work/out" | cut -d: -f1 || true)
    [ -n "$timeline" ] || fault "no timeline after the phases"
    head -n $((timeline - 1)) "$work/out" >"$work/phases"
    if grep -vE "$phase_line" "$work/phases"; then
        fault "lines above the timeline that are no phase line"
    fi
    phases=$(sed -E 's/ [0-9.]+ s$//' "$work/phases" | paste -sd,)
    case ",$phases," in
    ,setup,*packages,*"keeperd (arm)",*"root file system",*boot,) ;;
    *) fault "phases: $phases" ;;
    esac
    grep -qE '^\[ *[0-9.]+ s\] === the router is up' "$work/out" || fault "the timeline doesn't start"
    grep -qE '^\[ *[0-9.]+ s\] === done$' "$work/out" || fault "the timeline doesn't reach its end"
    [ ! -s "$work/err" ] || fault "standard error: $(cat "$work/err")"
    grep -q 'Built target keeperd' "$work/router/build.log" || fault "build.log lacks CMake's output"
    [ -f "$work/router/setup.log" ] || fault "no setup.log"
    [ "$faults" -eq 0 ] || { cat "$work/out" "$work/err"; exit 1; }
    echo "the main job: $(wc -l <"$work/phases") phase lines, then the timeline"
    cat "$work/phases"
    exit 0
fi

# standin TOOL MESSAGE [REAL-WHEN]: a TOOL on PATH that says MESSAGE on
# standard error and fails; with REAL-WHEN, a pattern of its arguments for
# which the real tool runs instead.
standin() {
    local real
    real=$(command -v "$1")
    cat >"$work/bin/$1" <<SH
#!/bin/sh
case "\$*" in
${3:-no-such-arguments}) exec "$real" "\$@" ;;
esac
echo "$2" >&2
exit 1
SH
    chmod +x "$work/bin/$1"
}
# expect_failure PHASE MESSAGE LOG: the job failed in PHASE with MESSAGE at
# the end of LOG, and the phases before it had their lines.
expect_failure() {
    local name=$1 message=$2 log=$3
    if main_job; then
        fault "$name: the job succeeded"
    fi
    grep -qE "^$name failed after [0-9.]+ s" "$work/err" || fault "$name: no failure line"
    grep -qF "    $message" "$work/err" || fault "$name: the log's end, with '$message', is not shown"
    grep -qxF "the whole log: $log" "$work/err" || fault "$name: the log's path is not shown"
    grep -qF "$message" "$log" || fault "$name: $log lacks '$message'"
    if grep -vE "$phase_line" "$work/out"; then
        fault "$name: other lines than phases on standard output"
    fi
    ! grep -q "^$name " "$work/out" || fault "$name: a phase line for the failed phase"
    [ "$faults" -eq 0 ] || cat "$work/out" "$work/err"
    rm -f "$work"/bin/*
}

# Setup: dpkg-query knows no package, so setup asks apt, which fails.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/dpkg-query"
cat >"$work/bin/dpkg" <<'SH'
#!/bin/sh
[ "$1" = --print-foreign-architectures ] && printf 'armel\narmhf\n'
exit 0
SH
chmod +x "$work/bin/dpkg-query" "$work/bin/dpkg"
standin apt-get "E: stand-in: the mirror can't be reached"
expect_failure setup "E: stand-in: the mirror can't be reached" "$work/router/setup.log"

standin cpio "cpio: stand-in: write error: No space left on device"
expect_failure "root file system" "cpio: stand-in: write error: No space left on device" \
    "$work/router/build.log"
grep -qx "packages [0-9.]* s" "$work/out" || fault "no line for the phase before the failed one"

standin qemu-system-arm "qemu-system-arm: stand-in: could not load the kernel" '*dumpdtb*'
expect_failure boot "qemu-system-arm: stand-in: could not load the kernel" \
    "$work/router/timeline/boot.out"

# -v: the tools' output as it comes, and the failure.
standin cpio "cpio: stand-in: write error: No space left on device"
if main_job -v; then
    fault "-v: the job succeeded"
fi
grep -q 'Built target keeperd' "$work/out" || fault "-v: CMake's output is not shown"
cat "$work/out" "$work/err" | grep -qF "cpio: stand-in: write error" || fault "-v: the tool's message is not shown"
grep -qE "^root file system failed after" "$work/err" || fault "-v: no failure line"

[ "$faults" -eq 0 ] || exit 1
echo "the main job stops at a failed phase, with the end of its log and the log's path"
