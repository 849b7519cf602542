#!/usr/bin/env bash
# Runs the machine the way a user's storage misbehaves: a verified load with a flapping link while faults
# come and go one after another (links, target ports, also "unavailable", controllers, ownership and access
# states, path devices leaving and returning, and the SCSI errors arrays send), then checks what must hold:
#   - the load saw no failed request and no corrupt block;
#   - no request took longer than the longest fault window;
#   - simhost did not abort, and stops cleanly;
#   - every path is Open again within two recovery polls of the last fault's end.
#
#   scripts/soak.sh [--seconds S] [--threads N] [--queue Q] [--flap S] [--window S] [--build DIR]
#
# Defaults: 300 seconds, 16 threads, one request in flight a thread (--queue Q keeps Q in flight on
# overlapped handles), --flap 7, 5-second fault windows, the tree's build/ (built by ./run or ./test).
# The machine lives in a temporary root that is removed at the end unless the soak failed.
# A request that meets a NOT READY port is retried on it every second, so it may end up to a second after its
# fault's window: the windows are kept shorter than the flapping link's, the longest.  A disk whose every path
# the host knows to work has failed holds its requests until the multipath framework verifies a path again,
# which it does every 10 seconds: such a request may in principle wait for that poll after its fault has gone.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage="usage: $0 [--seconds S] [--threads N] [--queue Q] [--flap S] [--window S] [--build DIR]"
seconds=300 threads=16 queue=1 flap=7 window=5 build=$top/build
while (($#)); do
  case $1 in
  --help | -h) echo "$usage"; exit 0 ;;
  --seconds | --threads | --queue | --flap | --window | --build)
    [[ $# -ge 2 ]] || { echo "soak: $1 needs a value" >&2; exit 2; }
    declare "${1#--}=$2"
    shift 2
    ;;
  *) echo "$usage" >&2; exit 2 ;;
  esac
done
for n in "$seconds" "$threads" "$queue" "$flap" "$window"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "soak: '$n' is not a positive whole number" >&2; exit 2; }
done

simhost=$build/platform/host/simhost
simctl=$build/platform/host/simctl/simctl
ostrel=$build/bin/ostrel
for b in "$simhost" "$simctl" "$ostrel"; do
  [[ -x $b ]] || { echo "soak: $b is missing; build first (./test or ./run)" >&2; exit 2; }
done

export OSTREL_MACHINE
OSTREL_MACHINE=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-soak.XXXXXX")
hostlog=$OSTREL_MACHINE/simhost.out
faultlog=$OSTREL_MACHINE/faults.out
loadlog=$OSTREL_MACHINE/load.out

"$simhost" >"$hostlog" 2>&1 &
host=$!
cleanup() {
  kill "${load:-}" 2>/dev/null
  kill -TERM "$host" 2>/dev/null && wait "$host" 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 1 600); do
  grep -q '^simhost: ready' "$hostlog" && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.2
done
grep -q '^simhost: ready' "$hostlog" || { cat "$hostlog" >&2; echo "soak: simhost did not start" >&2; exit 1; }

# The default machine's array: LUNs kt0 and zqm0 are at home on controller A (port group 1), kt1 and zqm1 on
# B (port group 2); each LUN has a path through every port, so one fault here and one flapping link always
# leave a LUN a path.  other0 has one path (fc0 -> X0) and is never touched.
links=("fc0 A0" "fc0 B0" "iscsi0 A1" "iscsi0 B1")
ports=(A0 A1 B0 B1)
luns=(kt0 kt1 zqm0 zqm1)
home=(A B A B)
# Not among them: becoming ready (02/04/01), which the driver retries after a full minute, longer than any
# fault window here; the errors it fails at once (medium, most hardware and aborted-command errors): the
# array's own word; and a transition reported on every path of a LUN, which ends a request that tried them all
# (so it is injected fewer times than a LUN keeps paths while the flap has one down).
errors=(
  "check-condition 06/29/00 once"           # power on or reset
  "check-condition 06/2A/06 once"           # asymmetric access state changed
  "check-condition 02/04/0A times 2"        # asymmetric access state transition
  "check-condition 0B/82/01 times 2"        # aborted command
  "busy times 3"
  "task-set-full times 3"
  "task-aborted once"
)

pick() { local -n a=$1; echo "${a[RANDOM % ${#a[@]}]}"; }
ctl() { echo "$(date +%T) simctl $*" >>"$faultlog"; "$simctl" "$@" >>"$faultlog" 2>&1; }

# One fault: applies it, waits the window, undoes it.
fault() {
  local i l
  case $((RANDOM % 9)) in
  0) l=$(pick links); ctl fail link $l; sleep "$window"; ctl restore link $l ;;
  1) l=$(pick ports); ctl fail port "$l"; sleep "$window"; ctl restore port "$l" ;;
  2) l=$(pick ports); ctl fail port "$l" unavailable; sleep "$window"; ctl restore port "$l" ;;
  3) l=$(pick home); ctl fail controller "$l"; sleep "$window"; ctl restore controller "$l" ;;
  4) l=$(pick home); ctl fail controller "$l" unavailable; sleep "$window"; ctl restore controller "$l" ;;
  5)
    i=$((RANDOM % ${#luns[@]}))
    ctl transfer "${luns[i]}" "$([[ ${home[i]} == A ]] && echo B || echo A)"
    sleep "$window"
    ctl transfer "${luns[i]}" "${home[i]}"
    ;;
  6)
    # The non-owning port group goes through a transition and back.
    i=$((RANDOM % ${#luns[@]}))
    local tpg=$([[ ${home[i]} == A ]] && echo 2 || echo 1)
    ctl access "${luns[i]}" "$tpg" "$(pick_state)"
    sleep "$window"
    ctl access "${luns[i]}" "$tpg" active-non-optimized
    ;;
  7)
    # shellcheck disable=SC2046
    ctl inject lun "$(pick luns)" $(pick errors)
    sleep "$window"
    ctl clear all
    ;;
  8)
    # One path device of a LUN leaves (as when the array unmaps it on one port) and arrives again.
    l=$(pick links) i=$(pick luns)
    ctl remove path $l "$i"
    sleep "$window"
    ctl return path $l "$i"
    ;;
  esac
}
states=(standby unavailable transitioning)
pick_state() { pick states; }

echo "soak: machine $OSTREL_MACHINE; $seconds s of verified load, $threads threads, $queue in flight each," \
  "--flap $flap, $window-second fault windows"
# Each line of the load's output stamped with the time, to be set beside the faults'.
stamp() { while IFS= read -r line; do printf '%(%T)T %s\n' -1 "$line"; done; }
"$simctl" load --verify --threads "$threads" --queue "$queue" --seconds "$seconds" --flap "$flap" > >(stamp >"$loadlog") 2>&1 &
load=$!
rounds=0
sleep 2
while kill -0 "$load" 2>/dev/null; do
  fault
  rounds=$((rounds + 1))
  sleep 2
done
wait "$load"
loadrc=$?
load=
# The stamping may still be writing the last line.
result=
for _ in $(seq 1 50); do
  result=$(grep -o 'load: [0-9]* ok.*' "$loadlog" | tail -n 1)
  [[ -n $result ]] && break
  sleep 0.1
done
echo "soak: $rounds faults; $result"

fail=0
[[ $loadrc == 0 ]] || { echo "soak: the load failed requests or read corrupt blocks (exit $loadrc)"; fail=1; }
if [[ $result =~ max\ ([0-9]+)\ ms ]]; then
  longest=$(((window > flap ? window : flap) * 1000))
  if ((BASH_REMATCH[1] > longest)); then
    echo "soak: the slowest request took ${BASH_REMATCH[1]} ms, longer than the longest fault window ($longest ms)"
    fail=1
  fi
fi

# The multipath framework verifies failed paths every 10 seconds: two polls and a little.
dead=
for _ in $(seq 1 50); do
  dead=$("$ostrel" query device | grep -E '^ +\*?[0-9]+ +Scsi' | grep -v ' Open ')
  [[ -z $dead ]] && break
  sleep 0.5
done
if [[ -n $dead ]]; then
  echo "soak: paths not Open 25 seconds after the last fault:"
  echo "$dead"
  fail=1
fi

if ! kill -0 "$host" 2>/dev/null; then
  echo "soak: simhost is gone:"
  tail -n 20 "$hostlog"
  fail=1
else
  kill -TERM "$host"
  wait "$host"
  hostrc=$?
  trap - EXIT
  [[ $hostrc == 0 ]] || { echo "soak: simhost stopped with status $hostrc"; tail -n 20 "$hostlog"; fail=1; }
fi

if ((fail)); then
  echo "soak: FAILED; the machine root is kept: $OSTREL_MACHINE (faults.out, load.out, simhost.out)"
  exit 1
fi
rm -rf "$OSTREL_MACHINE"
echo "soak: passed"
