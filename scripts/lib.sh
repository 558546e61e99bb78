# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the build machine's scripts share (scripts/, bench/, router/ and
# tests/), sourced by bash and POSIX sh alike:
#   . "$(dirname "$0")/lib.sh"   (or ../scripts/lib.sh from another folder)
# The router's own scripts (router/rootfs) and what packaging installs on a
# target can't reach this file and don't use it.
#
#   show_help           the script's header comment: its lines from the
#                       second on, up to the first line that is no comment,
#                       without the license and shellcheck lines
#   show_usage          the header's "usage:" lines, up to an empty line
#   usage_error [TEXT]  TEXT and the usage on standard error, exit 2
#   no_options "$@"     the scripts that take no option: -h or --help shows
#                       the help and exits 0, any other option is an error
#   fail TEXT           "PROG: TEXT" on standard error, exit 1; PROG is the
#                       script's name without .sh unless the script set it
#                       in script_name
#   fault TEXT          for checks that go on after a fault: "PROG: TEXT" on
#                       standard error, and one more in $faults
#   temp_dir            a new temporary folder in $work, removed at exit
#                       (and on HUP, INT and TERM)
#   step NAME, step_end the steps of a longer job, each with one line and
#                       its time; their output in a log (see below)

lib_script=$(CDPATH='' cd -- "$(dirname "$0")" && pwd)/$(basename "$0")
script_name=${script_name:-$(basename "$0" .sh)}

show_help() {
    awk 'NR == 1 { next }
        !/^#/ { exit }
        /SPDX-License-Identifier:|^# shellcheck / { next }
        { sub(/^# ?/, ""); print }' "$lib_script"
}

show_usage() {
    show_help | awk '/^usage:/ { on = 1 } on && /^$/ { exit } on { print }'
}

usage_error() {
    [ $# -eq 0 ] || echo "$script_name: $*" >&2
    show_usage >&2
    exit 2
}

no_options() {
    case "${1:-}" in
    -h | --help)
        show_help
        exit 0
        ;;
    -*) usage_error "unknown option $1" ;;
    esac
}

fail() {
    echo "$script_name: $*" >&2
    exit 1
}

faults=0
fault() {
    echo "$script_name: $*" >&2
    faults=$((faults + 1))
}

temp_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$script_name.XXXXXX")
    lib_traps
}

# step NAME: ends the step under way, if any, with its line "NAME 12 s"
# (tenths below 10 s), and begins step NAME: from here on the script's
# output goes to the file $step_log, unless $verbose is 1. step_end ends the
# last step and gives the script its output back. When the script exits
# non-zero in a step (set -e, fail, a signal), standard error gets
# "NAME failed after 3.5 s", the end of what the step wrote and the log's
# path. Each line goes to the script's standard output as it was.
step() {
    step_end
    step_name=$1
    if [ "${verbose:-0}" != 1 ]; then
        : >>"${step_log:?the script names its log in step_log}"
        step_from=$(($(wc -l <"$step_log") + 2))
        echo "== $step_name ($(date '+%F %T'))" >>"$step_log"
        exec 7>&1 8>&2 >>"$step_log" 2>&1
    fi
    lib_traps
    step_start=$(date +%s.%N)
}

step_end() {
    [ -n "${step_name:-}" ] || return 0
    [ "${verbose:-0}" = 1 ] || exec 1>&7 2>&8 7>&- 8>&-
    echo "$step_name $(lib_took)"
    step_name=
}

lib_took() {
    awk -v from="$step_start" -v to="$(date +%s.%N)" \
        'BEGIN { t = to - from; printf(t < 10 ? "%.1f s" : "%.0f s", t) }'
}

# What runs at exit: a failed step's report, then the temporary folder is
# removed.
lib_at_exit() {
    lib_status=$?
    if [ -n "${step_name:-}" ]; then
        [ "${verbose:-0}" = 1 ] || exec 1>&7 2>&8
        if [ "$lib_status" -eq 0 ]; then
            echo "$step_name $(lib_took)"
        else
            {
                echo "$step_name failed after $(lib_took) (exit status $lib_status)"
                if [ "${verbose:-0}" != 1 ]; then
                    tail -n "+$step_from" "$step_log" | tail -n 25 | sed 's/^/    /'
                    echo "the whole log: $step_log"
                fi
            } >&2
        fi
    fi
    [ -z "${work:-}" ] || rm -rf "$work"
}

lib_traps() {
    trap lib_at_exit EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}
