#!/usr/bin/env bash
# Installs the build to a temporary prefix; compiles the layout table as C
# (C89 with GNU extensions, C11) and as C++, and the C and C++ storage tools
# with exactly the README's lines; then runs the table, and the tools
# against a simhost of its own on its first disk.
# Usage: sdk_storage_test.sh BUILD_DIR SOURCE_DIR SIMHOST [EXTRA_FLAGS]
# EXTRA_FLAGS carries the sanitizer flags of a sanitizer build.
set -euo pipefail
build=$1
sources=$2
simhost=$3
extra=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PREFIX=$work/prefix
cmake --install "$build" --prefix "$PREFIX" >/dev/null
for f in windows.h sal.h winioctl.h devioctl.h ntdddisk.h ntddscsi.h scsi.h strsafe.h intsafe.h; do
    test -f "$PREFIX/include/$f" || { echo "missing include/$f"; exit 1; }
done
test -f "$PREFIX/lib/libostrelwin32.so" || { echo "missing lib/libostrelwin32.so"; exit 1; }
cp "$sources/layout_table.c" "$sources/storage_client.c" "$sources/storage_client.cpp" "$work/"
cd "$work"
# The programs find the shared library as the README says.
export LD_LIBRARY_PATH=$PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# shellcheck disable=SC2086
{
    cc -std=gnu89 -Wall -Wextra -Werror layout_table.c -I$PREFIX/include -o layout_c89 $extra
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror layout_table.c -I$PREFIX/include -o layout_c11 $extra
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -x c++ layout_table.c -I$PREFIX/include -o layout_cxx $extra
    # The README's lines, as they are.
    cc -std=gnu89 storage_client.c -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 -o client_c $extra
    c++ -std=c++20 storage_client.cpp -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 -o client_cxx $extra
}
./layout_c89
./layout_c11
./layout_cxx

mkdir machine
OSTREL_MACHINE=$work/machine "$simhost" >host.log 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 600); do
    grep -q '^simhost: ready' host.log && break
    kill -0 "$host_pid" 2>/dev/null || { cat host.log; exit 1; }
    sleep 0.1
done
grep -q '^simhost: ready' host.log || { cat host.log; exit 1; }

# What the machine answers today; the rest of each tool's steps follow the
# port and disk as they learn them.
c_steps="memory text device deviceid inquiry modesense buffer"
cxx_steps="device arithmetic inquiry modesense buffer"
status=0
# shellcheck disable=SC2086
OSTREL_MACHINE=$work/machine ./client_c '\\.\PhysicalDrive0' $c_steps | tee c.out || status=1
# shellcheck disable=SC2086
OSTREL_MACHINE=$work/machine ./client_cxx '\\.\PhysicalDrive0' $cxx_steps | tee cxx.out || status=1
kill -TERM "$host_pid"
wait "$host_pid" || true
exit $status
