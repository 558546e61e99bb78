#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usage: bench/main_job.sh [--fresh] [WARM_RUNS]
#
# Times the main job, scripts/router.sh, from a clone to the timeline's end,
# phase by phase, with the load average at the start and the end of each run:
#  - a cold run: a new clone of this checkout's HEAD (no build folders) with
#    an empty package cache for the router, so that the router's packages
#    are downloaded and keeperd, the vendor module and the image are built;
#  - WARM_RUNS more runs (default 2) of that clone, everything cached.
# On this machine, setup finds the router's packages installed, and the
# router's package cache is one of the bench's own (XDG_CACHE_HOME). With
# --fresh, the runs happen in a minimal Debian 12 instead (debootstrap
# --variant=minbase, with this machine's package sources, in a temporary
# folder; not timed), as root in a chroot with /proc, /sys and /dev: there
# the cold run's setup installs every package that the router needs, their
# download included, which depends on the mirror.
# Needs root, as the main job does. Everything happens in a temporary
# folder, removed at the end.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
fresh=0
if [ "${1:-}" = --fresh ]; then
    fresh=1
    shift
fi
no_options "$@"
[ $# -le 1 ] || usage_error
warm_runs=${1:-2}
case "$warm_runs" in
'' | *[!0-9]*) usage_error "WARM_RUNS is a number" ;;
esac
[ "$(id -u)" -eq 0 ] || fail "the main job needs root"
cd "$(dirname "$0")/.."
temp_dir

load() {
    cut -d' ' -f1-3 /proc/loadavg
}
now() {
    date +%s.%N
}
seconds() { # FROM TO
    awk -v from="$1" -v to="$2" 'BEGIN { printf "%.1f", to - from }'
}

clone=$work/clone
if [ $fresh -eq 1 ]; then
    command -v debootstrap >/dev/null || fail "debootstrap is needed (scripts/setup.sh all)"
    # The machine's main archive for debootstrap, and all of its sources in
    # the new system.
    mirror=$(awk '/^URIs:/ { print $2; exit } /^deb / { print $2; exit }' \
        /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true)
    [ -n "$mirror" ] || fail "no package source in /etc/apt"
    root=$work/debian12
    echo "== a minimal Debian 12 (debootstrap, not timed)"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log"; fail "debootstrap failed"; }
    rm -f "$root/etc/apt/sources.list"
    cp -a /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/"
    ! [ -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$root/etc/apt/"
    cp /etc/resolv.conf "$root/etc/"
    echo "$(chroot "$root" dpkg-query -W -f='.\n' | wc -l) packages installed"
    clone=$root/clone
fi
git clone -q --no-hardlinks . "$clone"
git -C "$clone" checkout -q "$(git rev-parse HEAD)"
export XDG_CACHE_HOME=$work/cache

# main_job: scripts/router.sh in the clone, on this machine or in the new
# system; there in a mount namespace of its own, whose mounts go with it.
main_job() {
    if [ $fresh -eq 0 ]; then
        (cd "$clone" && scripts/router.sh)
        return
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private sh -c '
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            sh -c "cd /clone && exec scripts/router.sh"' sh "$root"
}

phase_line='^[a-z][a-z ()]* [0-9]+(\.[0-9])? s$'
# run NAME: one run of the main job; its phase lines, the timeline's own
# length and the total.
run() {
    local start end out=$work/$1.out status=0
    echo "== $1 run"
    echo "load average at the start: $(load)"
    start=$(now)
    main_job </dev/null >"$out" 2>&1 || status=$?
    end=$(now)
    echo "load average at the end: $(load)"
    [ $status -eq 0 ] || {
        tail -n 30 "$out"
        fail "the $1 run failed (exit status $status)"
    }
    grep -E "$phase_line" "$out" | sed 's/^/  /'
    # The timeline's last mark counts from the boot's start.
    awk -v boot="$(sed -n 's/^boot \([0-9.]*\) s$/\1/p' "$out")" '
        /^\[ *[0-9.]+ s\] === done$/ { gsub(/[][]/, ""); done = $1 }
        END { printf "  timeline after the boot %.1f s\n", done - boot }' "$out"
    echo "  total $(seconds "$start" "$end") s"
    # What the run printed before the timeline, and what went to the logs
    # instead: dpkg's progress and apt's download warnings are not there
    # either.
    local logs=$clone/build/router
    echo "  printed before the timeline: $(sed '/^$/q' "$out" | grep -c .) lines;" \
        "setup.log $(grep -c '' "$logs/setup.log") lines," \
        "build.log $(grep -c '' "$logs/build.log") lines;" \
        "dpkg progress $(grep -c 'Reading database \.\.\. [0-9]*%' "$logs/setup.log")," \
        "unsandboxed downloads $(grep -c 'unsandboxed' "$logs/build.log")"
}

run cold
for i in $(seq 1 "$warm_runs"); do
    run "warm $i"
done
