#!/usr/bin/env bash
# Installs the build to a temporary prefix and builds a Windows-style client
# against it with exactly the documented line; the client then runs against
# an empty machine root, where the control device is not found, and against
# the tests' machine, which it asks for the device count, and, when SIMHOST is
# given, against a live simhost, from which it reads every disk and adapter and
# on whose first disk it registers and reserves.
# Usage: sdk_client_test.sh BUILD_DIR CLIENT_SOURCE TEST_MACHINE [EXTRA_FLAGS [SIMHOST]]
# EXTRA_FLAGS carries the sanitizer flags of a sanitizer build, whose archive
# needs them at link time.
set -euo pipefail
build=$1
source=$2
test_machine=$3
extra=${4:-}
simhost=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PREFIX=$work/prefix
cmake --install "$build" --prefix "$PREFIX" >/dev/null
for f in windows.h winioctl.h ntddscsi.h ddioctl.h; do
    test -f "$PREFIX/include/$f" || { echo "missing include/$f"; exit 1; }
done
test -f "$PREFIX/lib/libostrelwin32.a" || { echo "missing lib/libostrelwin32.a"; exit 1; }
cp "$source" "$work/client.cpp"
cd "$work"
# The client finds the shared library as the README says.
export LD_LIBRARY_PATH=$PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# shellcheck disable=SC2086
c++ -std=c++20 client.cpp -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 $extra -o client
mkdir machine
OSTREL_MACHINE=$work/machine ./client

mkfifo ready
"$test_machine" "$work/machine" >ready &
machine_pid=$!
trap 'kill "$machine_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r line <ready
test "$line" = ready
OSTREL_MACHINE=$work/machine ./client live | tee out
grep -qx "devices: 2" out
kill "$machine_pid"
wait "$machine_pid"

if [ -n "$simhost" ]; then
    mkdir live
    OSTREL_MACHINE=$work/live "$simhost" >host.log 2>&1 &
    host_pid=$!
    trap 'kill "$host_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
    for _ in $(seq 1 600); do
        grep -q '^simhost: ready' host.log && break
        kill -0 "$host_pid" 2>/dev/null || { cat host.log; exit 1; }
        sleep 0.1
    done
    grep -q '^simhost: ready' host.log || { cat host.log; exit 1; }
    OSTREL_MACHINE=$work/live ./client census | tee census
    grep -qx "devices: 4" census
    test "$(grep -c '^disk [0-9]*: .*4 path(s), 4 active$' census)" = 4
    grep -q '^adapter 0: ' census
    OSTREL_MACHINE=$work/live ./client reserve | tee reserve
    grep -qx "keys: 4" reserve
    grep -qx "reservation: ours, type 5" reserve
    kill -TERM "$host_pid"
    wait "$host_pid"
fi
