#!/usr/bin/env bash
# Configures and builds into $1 (default build/); further arguments go to cmake's configure step.
set -euo pipefail
usage="usage: $0 [DIR [CMAKE-OPTION...]]   (default DIR: build/)"
case "${1:-}" in
--help | -h) echo "$usage"; exit 0 ;;
-*) echo "$usage" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
