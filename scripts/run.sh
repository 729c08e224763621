#!/usr/bin/env bash
# Installs the dependencies, builds the server and runs it on a local devdb until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/release
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_TESTS=OFF -DKOVA_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
exec "$build/cmd/kova" "$@"
