#!/usr/bin/env bash
# Configures and builds a tree.
#
#   scripts/build.sh [--log FILE] [--target T]... [DIR [CONFIGURE_ARGS...]]
#
# DIR is build/ by default.  Without CONFIGURE_ARGS a tree gets the one
# configuration that ./run and ./test share in build/ (warnings as errors),
# so that either builds only what the other has not; other trees (./test
# --sanitize, --tsan) pass their own.  --target builds only those targets
# (and what they need), else everything.  With --log the compiler's output
# goes to FILE instead of the terminal, which sees one line, and the last
# lines of FILE when the build fails.
set -euo pipefail
usage="usage: $0 [--log FILE] [--target T]... [DIR [CMAKE-OPTION...]]   (default DIR: build/)"
top=$(cd "$(dirname "$0")/.." && pwd)
log=
targets=()
while (($#)); do
    case $1 in
    --help | -h)
        echo "$usage"
        exit 0
        ;;
    --log | --target)
        if (($# < 2)); then
            echo "$usage" >&2
            exit 2
        fi
        if [[ $1 == --log ]]; then log=$2; else targets+=(--target "$2"); fi
        shift 2
        ;;
    -*)
        echo "$usage" >&2
        exit 2
        ;;
    *) break ;;
    esac
done
dir=${1:-$top/build}
shift || true
configure=("$@")
((${#configure[@]})) || configure=(-DOSTREL_WERROR=ON)

build=(cmake --build "$dir" -j"$(nproc)" "${targets[@]}")
if [[ -z $log ]]; then
    cmake -S "$top" -B "$dir" "${configure[@]}" >/dev/null
    "${build[@]}"
    exit 0
fi
mkdir -p "$dir"
what=everything
((${#targets[@]})) && what=$(printf '%s\n' "${targets[@]}" | grep -v '^--target$' | paste -sd ' ')
printf 'build: %s in %s (the compiler'"'"'s output in %s) ... ' "$what" "$dir" "$log"
began=$SECONDS
if ! { cmake -S "$top" -B "$dir" "${configure[@]}" && "${build[@]}"; } >"$log" 2>&1; then
    echo "failed"
    tail -n 40 "$log" >&2
    echo "build: the whole output is in $log" >&2
    exit 1
fi
echo "done in $((SECONDS - began)) s"
