#!/usr/bin/env bash
# Installs the build to a temporary prefix; compiles the layout table as C
# (C89 with GNU extensions, C11) and as C++, and the C and C++ storage tools
# with exactly the README's lines; then runs the table, and the tools
# against a simhost of its own on its first disk. A pass-through program
# written as Windows samples are (passthrough_sample.c) is built the same
# three ways, warnings as errors, and run there too; a UNICODE program
# (unicode_cases.c) builds and runs, and each of its calls of a wide form
# the library lacks stops the compiler with its message. The pass-through
# DIRECT clients on overlapped handles (direct_overlapped.c, built the same
# three ways, and direct_overlapped.cpp) run on every disk and adapter.
# Calls past what the SDK covers (beyond_cases.c) stop the compiler, with
# the SDK's message where it gives one.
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
for f in windows.h sal.h basetsd.h tchar.h winioctl.h devioctl.h ntdddisk.h ntddscsi.h scsi.h strsafe.h intsafe.h \
    winsvc.h cfgmgr32.h drivepath.h; do
    test -f "$PREFIX/include/$f" || { echo "missing include/$f"; exit 1; }
done
test -f "$PREFIX/lib/libostrelwin32.so" || { echo "missing lib/libostrelwin32.so"; exit 1; }
cp "$sources/layout_table.c" "$sources/storage_client.c" "$sources/storage_client.cpp" \
    "$sources/passthrough_sample.c" "$sources/unicode_cases.c" "$sources/direct_overlapped.c" \
    "$sources/direct_overlapped.cpp" "$sources/beyond_cases.c" "$work/"
cd "$work"
# The programs find the shared library as the README says.
export LD_LIBRARY_PATH=$PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# shellcheck disable=SC2086
{
    cc -std=gnu89 -Wall -Wextra -Wshadow -Werror layout_table.c -I$PREFIX/include -o layout_c89 $extra
    cc -std=c11 -Wall -Wextra -Wpedantic -Wshadow -Werror layout_table.c -I$PREFIX/include -o layout_c11 $extra
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Werror -x c++ layout_table.c -I$PREFIX/include \
        -o layout_cxx $extra
    # The README's lines, as they are.
    cc -std=gnu89 storage_client.c -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 -o client_c $extra
    c++ -std=c++20 storage_client.cpp -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 -o client_cxx $extra
    # The sample as it is, with the warnings the project builds with.
    warnings="-Wall -Wextra -Wshadow -Werror"
    cc -std=gnu89 $warnings passthrough_sample.c -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 \
        -o sample_c89 $extra
    cc -std=c11 $warnings -Wpedantic passthrough_sample.c -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 \
        -o sample_c11 $extra
    c++ -std=c++20 $warnings -Wpedantic -x c++ passthrough_sample.c -I$PREFIX/include -L$PREFIX/lib \
        -lostrelwin32 -o sample_cxx $extra
    cc -std=gnu89 $warnings direct_overlapped.c -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 -o direct_c89 $extra
    cc -std=c11 $warnings -Wpedantic direct_overlapped.c -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 \
        -o direct_c11 $extra
    c++ -std=c++20 $warnings -Wpedantic -x c++ direct_overlapped.c -I$PREFIX/include -L$PREFIX/lib \
        -lostrelwin32 -o direct_c_as_cxx $extra
    c++ -std=c++20 $warnings -Wpedantic direct_overlapped.cpp -I$PREFIX/include -L$PREFIX/lib -lostrelwin32 \
        -o direct_cxx $extra
    cc -std=c11 $warnings -Wpedantic -DUNICODE -D_UNICODE unicode_cases.c -I$PREFIX/include -L$PREFIX/lib \
        -lostrelwin32 -o unicode_c $extra
    c++ -std=c++20 $warnings -Wpedantic -x c++ -DUNICODE -D_UNICODE unicode_cases.c -I$PREFIX/include \
        -L$PREFIX/lib -lostrelwin32 -o unicode_cxx $extra
}

# A UNICODE build that reaches a wide form the library lacks stops at
# compile time, saying which and why: case number, what the compiler says.
wide_cases=(
    "1 _tmain has no wide form here"
    "2 FormatMessageW.* is unavailable: libostrelwin32 has only the ANSI form"
    "3 GetModuleFileNameW.* is unavailable: libostrelwin32 has only the ANSI form"
    "4 StringCchPrintfW.* is unavailable: libostrelwin32 has only the ANSI form"
    "5 RegOpenKeyExW.* is unavailable: libostrelwin32 has only the ANSI form"
    "6 OutputDebugStringW.* is unavailable: libostrelwin32 has only the ANSI form"
    "7 RegisterEventSourceW.* is unavailable: libostrelwin32 has only the ANSI form"
    "8 StartServiceCtrlDispatcherW.* is unavailable: libostrelwin32 has only the ANSI form"
    "9 CM_Locate_DevNodeW.* is unavailable: libostrelwin32 has only the ANSI form"
    "10 _tcslen has no wide form here"
    "11 _tprintf has no wide form here"
)
for entry in "${wide_cases[@]}"; do
    number=${entry%% *}
    expected=${entry#* }
    for compiler in "cc -std=c11" "c++ -std=c++20 -x c++"; do
        # shellcheck disable=SC2086
        if LC_ALL=C $compiler -DUNICODE -D_UNICODE -DWIDE_CASE="$number" -c unicode_cases.c -I$PREFIX/include \
            -o /dev/null 2>wide.err; then
            echo "wide case $number ($compiler) compiled"
            exit 1
        fi
        grep -Eq "error: .*$expected" wide.err || { echo "wide case $number ($compiler):"; cat wide.err; exit 1; }
    done
done
# The overlapped family's parts the SDK does not have stop the compiler
# with its message.
ports="has no completion ports, completion routines or alertable waits"
beyond_cases=(
    "1 CreateIoCompletionPort.* is unavailable: libostrelwin32 $ports"
    "2 GetQueuedCompletionStatus.* is unavailable: libostrelwin32 $ports"
    "3 PostQueuedCompletionStatus.* is unavailable: libostrelwin32 $ports"
    "4 ReadFileEx.* is unavailable: libostrelwin32 $ports"
    "5 WriteFileEx.* is unavailable: libostrelwin32 $ports"
    "6 GetOverlappedResultEx.* is unavailable: libostrelwin32 $ports"
    "7 SleepEx.* is unavailable: libostrelwin32 $ports"
    "8 WaitForSingleObjectEx.* is unavailable: libostrelwin32 $ports"
    "9 WaitForMultipleObjectsEx.* is unavailable: libostrelwin32 $ports"
    "10 CancelSynchronousIo.* is unavailable: libostrelwin32 runs a synchronous handle's request to its end"
)
# shellcheck disable=SC2086
cc -std=c11 $warnings -Wpedantic beyond_cases.c -I$PREFIX/include -o /dev/null
for entry in "${beyond_cases[@]}"; do
    number=${entry%% *}
    expected=${entry#* }
    for compiler in "cc -std=c11" "c++ -std=c++20 -x c++"; do
        # shellcheck disable=SC2086
        if LC_ALL=C $compiler -DBEYOND_CASE="$number" -c beyond_cases.c -I$PREFIX/include -o /dev/null \
            2>beyond.err; then
            echo "beyond case $number ($compiler) compiled"
            exit 1
        fi
        grep -Eq "error: .*($expected)" beyond.err || { echo "beyond case $number ($compiler):"; cat beyond.err; exit 1; }
    done
done
# Wide text needs u"": C89 cannot have it, and says so.
# shellcheck disable=SC2086
if LC_ALL=C cc -std=gnu89 -DUNICODE -D_UNICODE -c unicode_cases.c -I$PREFIX/include -o /dev/null 2>wide.err; then
    echo "UNICODE compiled as C89"
    exit 1
fi
grep -q 'UNICODE needs C11 or C++' wide.err || { cat wide.err; exit 1; }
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

# The sample, each build: its own name, the answers of the disk, and the
# system's text when the device is not there.
for sample in sample_c89 sample_c11 sample_cxx; do
    OSTREL_MACHINE=$work/machine "./$sample" PhysicalDrive0 | tee sample.out || status=1
    grep -qx "program: $sample (${#sample} characters)" sample.out || status=1
    grep -q '^inquiry: type 0, vendor ".*", 36 bytes$' sample.out || status=1
    grep -Eq '^capacity: [1-9][0-9]* blocks of 512 bytes, [1-9][0-9]* bytes$' sample.out || status=1
    grep -qx 'data buffer: same, 256 bytes read back' sample.out || status=1
    if OSTREL_MACHINE=$work/machine "./$sample" PhysicalDrive99 | tee sample.out; then
        status=1
    fi
    grep -qF 'open \\.\PhysicalDrive99: error 2: The system cannot find the file specified.' sample.out || status=1
done
# The DIRECT clients: the adapters' limits, the disk's identifiers and
# capacity, reads in flight, a cache flush and cancelled reads; and on every
# disk its last blocks, past 2^32 on the largest.
for direct in direct_c89 direct_c11 direct_c_as_cxx; do
    OSTREL_MACHINE=$work/machine "./$direct" '\\.\PhysicalDrive0' capabilities identify capacity queue sync cancel |
        tee direct.out || status=1
    grep -q '^capabilities: ok max transfer 1048576, pages 257, alignment mask 0x3' direct.out || status=1
    grep -q '^cancel: ok a read of 8388608 bytes ended aborted$' direct.out || status=1
done
OSTREL_MACHINE=$work/machine ./direct_cxx | tee direct.out || status=1
grep -qF '\\.\PhysicalDrive3: 4294969344 blocks of 512 bytes' direct.out || status=1
grep -q '^a read cancelled by another thread ended aborted' direct.out || status=1
for unicode in unicode_c unicode_cxx; do
    OSTREL_MACHINE=$work/machine "./$unicode" | tee unicode.out || status=1
    grep -qx 'unicode: opened a 18-character wide name, device descriptor read, [1-9][0-9]* bytes' unicode.out ||
        status=1
done
kill -TERM "$host_pid"
wait "$host_pid" || true
exit $status
