#!/usr/bin/env bash
# Installs the dependencies, builds everything with sanitizers and runs every test (unit and
# end-to-end), then runs the concurrency-heavy unit tests under ThreadSanitizer and builds the
# Release configuration of scripts/run.sh. Arguments go to the first ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)
debug_flags=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVA_TESTS=ON -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1")

build=build/test
cmake -S . -B "$build" "${debug_flags[@]}" -DKOVA_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

# Packages whose tests run threads against each other.
tsan_tests=(kova_pool kova_cron kova_context kova_system_tray kova_transport_websocket kova_api_server)
tsan=build/tsan
cmake -S . -B "$tsan" "${debug_flags[@]}" -DKOVA_TSAN=ON -DKOVA_BENCH=OFF >/dev/null
cmake --build "$tsan" -j "$jobs" --target "${tsan_tests[@]/%/_test}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"

# What scripts/run.sh builds.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_TESTS=OFF -DKOVA_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs" --target kova kova-devdb
