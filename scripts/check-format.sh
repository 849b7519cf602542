#!/usr/bin/env bash
# Fails when a tracked C++ file is not as the committed .clang-format lays it out.
set -euo pipefail
usage="usage: $0   (checks every tracked C++ file against .clang-format)"
case "${1:-}" in
--help | -h) echo "$usage"; exit 0 ;;
esac
(($# == 0)) || { echo "$usage" >&2; exit 2; }
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
else
  find bench common driver platform tests -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror
fi
echo "check-format: every C++ file is formatted"
