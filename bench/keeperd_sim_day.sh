#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# keeperd-sim's speed on a day at interval 3, 28,800 cycles, with the
# status record: the WAN link flaps every ten minutes, a USB disk moves
# data every hour, the device name changes every two hours, a WPS run is
# left stale every three, mdnspr grows, SIGUSR1 comes every four hours and
# the reset button is pressed near the end. keeperd-sim runs RUNS times on
# that day with its trace going to /dev/null; each run's wall-clock time,
# the median and the number of trace lines are printed.
#
# usage: bench/keeperd_sim_day.sh [BUILD_DIR [RUNS]]   (default build/default, 5)
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
no_options "$@"
[ $# -le 2 ] || usage_error
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
runs=${2:-5}
sim=$build/keeperd/sim/keeperd-sim
[ -x "$sim" ] || fail "build keeperd-sim first ($sim)"
temp_dir

# The day, in time order.
{
    printf '%s\n' "0 set vlan2ports=4 3 2 1 0 5*" "0 set wan_proto=dhcp" "0 set wan0_proto=dhcp" \
        "0 set wan0_ifname=eth0" "0 set DeviceURL=router" "0 interface br0 address 192.168.1.1" \
        "0 interface eth0 speed 1000 address 10.0.2.15" "0 dhcp-client 812" "0 wan up"
    for ((t = 60; t < 86400 - 600; t += 60)); do
        m=$((t / 60))
        if ((m % 10 == 0)); then echo "$t wan down"; fi
        if ((m % 10 == 1)); then echo "$t wan up"; fi
        if ((m % 60 == 20)); then echo "$t usb plug"; fi
        if ((m % 60 == 21)); then echo "$t usb rate 2000000"; fi
        if ((m % 60 == 25)); then echo "$t usb rate 0"; fi
        if ((m % 60 == 30)); then echo "$t usb unplug"; fi
        if ((m % 120 == 45)); then echo "$t set DeviceURL=router-$m"; fi
        if ((m % 180 == 50)); then echo "$t wps start"; fi
        if ((m % 180 == 52)); then echo "$t wps abort"; fi
        if ((m % 240 == 55)); then echo "$t sigusr1"; fi
        if ((m % 360 == 100)); then echo "$t mdnspr grow 60"; fi
    done
    echo "23:55:00 reset"
    echo "24:00:00 end"
} >"$work/day.events"

times=()
for ((i = 1; i <= runs; i++)); do
    start=$(date +%s%N)
    "$sim" -i 3 --status "$work/day.events" >/dev/null
    end=$(date +%s%N)
    times+=("$(((end - start) / 1000000))")
    echo "run $i: ${times[-1]} ms"
done
lines=$("$sim" -i 3 --status "$work/day.events" | wc -l)
cycles=$("$sim" -i 3 "$work/day.events" | grep -c ' pipe cat /proc/bus/usb/devices')
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$runs" -v lines="$lines" -v cycles="$cycles" '
    { t[NR] = $1 }
    END { printf "median %d ms for %d cycles (%d trace lines)\n", t[int((n + 1) / 2)], cycles, lines }'
