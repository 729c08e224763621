#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the given sources (all of them when none
# are given), using the compile commands of a configured build (build/test unless KOVA_BUILD_DIR
# names another). Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KOVA_BUILD_DIR:-build/test}
[ -f "$build/compile_commands.json" ] || { echo "configure $build first" >&2; exit 1; }
tidy=$(command -v clang-tidy-16 || command -v clang-tidy)
if [ $# -eq 0 ]; then
  mapfile -t files < <(git ls-files 'pkg/*.cpp' 'cmd/*.cpp' 'security/*.cpp' 'tools/*.cpp')
else
  files=("$@")
fi
# The build's commands are g++'s: clang is told to ignore the warning options it lacks.
status=0
for f in "${files[@]}"; do
  "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-invalid-pch "$f" || status=1
done
exit $status
