#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test Ostrel (curl
# fetches the agent's status pages in the tests, cabextract expands the
# log analyzer's cabinets, python3 runs the scramble-table generator,
# whose usage the tests check).
set -euo pipefail
usage="usage: $0   (installs the packages the build and the tests need)"
case "${1:-}" in
--help | -h) echo "$usage"; exit 0 ;;
esac
(($# == 0)) || { echo "$usage" >&2; exit 2; }
need=()
for pkg in g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev clang-format libncurses-dev tmux curl cabextract python3; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if ((${#need[@]})); then
    echo "setup: installing ${need[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${need[@]}"
fi
