#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks that what is
# installed works from there, with nothing but the prefix to find the
# project's libraries: every program in PREFIX/bin runs once (--help; any
# exit is accepted, a program the loader cannot start is not), every shared
# library and module in PREFIX/lib loads, and the service unit names the
# agent in PREFIX/bin.
#
#   scripts/check-install.sh [BUILD_DIR [LOADER]]
#
# BUILD_DIR is build/ by default; LOADER, the program that loads the
# libraries (tests/install/load_module), is looked for in it.
set -euo pipefail
usage="usage: $0 [BUILD_DIR [LOADER]]   (default BUILD_DIR: build/)"
case "${1:-}" in
--help | -h)
    echo "$usage"
    exit 0
    ;;
-*)
    echo "$usage" >&2
    exit 2
    ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
loader=${2:-$build/tests/install/load_module}
if [[ ! -x $loader ]]; then
    echo "check-install: no $loader; build the tree first" >&2
    exit 2
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log" >&2
    rm -f "$prefix.log"
    echo "check-install: cmake --install $build failed" >&2
    exit 1
fi
rm -f "$prefix.log"

# No machine runs at the programs' machine root, and the build tree's
# libraries are nowhere on their way.
unset LD_LIBRARY_PATH LD_PRELOAD
export OSTREL_MACHINE=$prefix/machine
mkdir -p "$OSTREL_MACHINE"
loader_failure='error while loading shared libraries|cannot open shared object file'
failed=0
programs=0
for program in "$prefix"/bin/*; do
    [[ -f $program && -x $program ]] || continue
    programs=$((programs + 1))
    work=$(mktemp -d "$prefix/run.XXXXXX")
    rc=0
    output=$(cd "$work" && timeout -k 5 30 "$program" --help </dev/null 2>&1) || rc=$?
    if [[ $rc -eq 127 ]] || grep -Eq "$loader_failure" <<<"$output"; then
        echo "check-install: ${program#"$prefix"/} does not start (exit $rc):" >&2
        printf '%s\n' "$output" | head -n 5 >&2
        failed=1
    fi
done

libraries=0
for library in "$prefix"/lib/*.so; do
    [[ -f $library ]] || continue
    libraries=$((libraries + 1))
    if ! "$loader" "$library"; then
        echo "check-install: ${library#"$prefix"/} does not load" >&2
        failed=1
    fi
done

unit=$prefix/lib/systemd/system/ostrelsrv.service
if ! grep -qx "ExecStart=$prefix/bin/ostrelsrv" "$unit" 2>/dev/null; then
    echo "check-install: ${unit#"$prefix"/} does not start $prefix/bin/ostrelsrv:" >&2
    grep '^ExecStart=' "$unit" >&2 || echo "(no ExecStart line)" >&2
    failed=1
fi

if ((programs == 0 || libraries == 0)); then
    echo "check-install: nothing installed in $prefix/bin or $prefix/lib" >&2
    failed=1
fi
if ((failed)); then
    exit 1
fi
echo "check-install: $programs programs start and $libraries libraries load from a temporary prefix"
