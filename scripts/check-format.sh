#!/usr/bin/env bash
# Fails when a tracked C++ file is not as the committed .clang-format lays it out.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
else
  find bench common driver platform tests -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror
fi
echo "check-format: every C++ file is formatted"
