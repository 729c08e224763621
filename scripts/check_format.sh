#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
find cmd pkg security tools bench fuzz tests -name '*.cpp' -o -name '*.h' | sort |
  xargs clang-format --dry-run --Werror
