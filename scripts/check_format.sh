#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what .clang-format makes of it (clang-format 14,
# Debian 12's; other versions lay some lines out differently). With --fix, rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files -z 'cmd/*.cpp' 'cmd/*.h' 'pkg/*.cpp' 'pkg/*.h' 'security/*.cpp' 'security/*.h' 'tools/*.cpp' \
  'tools/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'tests/*.cpp' 'tests/*.h' |
  xargs -0 "$format" "${mode[@]}"
