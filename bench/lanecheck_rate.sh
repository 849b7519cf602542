#!/bin/sh
# lanecheck's data rate: a batch that writes 64 MiB and verifies it with a
# blocking factor of 512 (262144-byte records), on \\.\PHYSICALDRIVE0 of a
# simhost of its own and on a plain 64 MiB image file. Three runs of each;
# prints the footer's "Data rate" line, the wall-clock rate of the run, and
# the minimum and median of the wall-clock rates. The footer counts whole
# seconds (a run under one second counts as one), so for runs this short the
# wall-clock rate, process start included, is the finer figure.
#
#   bench/lanecheck_rate.sh [BUILD_DIR]     (default: build)
set -eu

usage="usage: $0 [BUILD_DIR]"
case "${1:-}" in
--help | -h) echo "$usage"; exit 0 ;;
-*) echo "$usage" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
build=$(cd "${1:-build}" && pwd)
lanecheck=$build/bin/lanecheck
simhost=$build/platform/host/simhost
work=$(mktemp -d)
host_pid=
cleanup() {
    if [ -n "$host_pid" ]; then
        kill -TERM "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

export OSTREL_MACHINE=$work/machine
mkdir -p "$OSTREL_MACHINE"
"$simhost" --memory >"$work/simhost.log" 2>&1 &
host_pid=$!
until grep -q "simhost: ready" "$work/simhost.log" 2>/dev/null; do
    kill -0 "$host_pid" 2>/dev/null || { cat "$work/simhost.log"; exit 1; }
    sleep 0.1
done

# 256 records of 512 sectors: 64 MiB written, then read back and verified.
script() {
    cat <<SCRIPT
command open $1 RW result rc >= 0
set block_count = 512
set block_seek = 0
command write records = 256 result rc == 262144
set block_seek = 0
command read_verify records = 256 result rc == 262144
command close result rc == 0
SCRIPT
}

cd "$work"
dd if=/dev/zero of=image.img bs=1M count=64 status=none
for target in 0 image.img; do
    script "$target" >rate.in
    rates=
    for run in 1 2 3; do
        start=$(date +%s.%N)
        "$lanecheck" -f rate.in -o rate.out >/dev/null
        end=$(date +%s.%N)
        footer=$(grep "Data rate" rate.out)
        wall=$(echo "$start $end" | awk '{ printf "%.0f", 2 * 67108864 / ($2 - $1) }')
        echo "$target run $run: $footer; wall clock $wall bytes/second"
        rates="$rates $wall"
    done
    echo "$rates" | tr ' ' '\n' | grep . | sort -n |
        awk -v t="$target" '{ r[NR] = $1 } END { printf "%s: min %.0f median %.0f bytes/second\n", t, r[1], r[2] }'
done
