#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the given sources (all of them when none
# are given), using the compile commands of a configured build (build/test unless KOVA_BUILD_DIR
# names another), in parallel (KOVA_TIDY_JOBS, default nproc). Prints each finding and exits 1
# when there is any. Not part of the test command.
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

# clang cannot read g++'s precompiled headers: tidy reads a copy of the compile commands without
# them. Every source includes what it uses, so the headers are not needed to parse it.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, re, sys
entries = json.load(open(sys.argv[1]))
pch = re.compile(r" -Winvalid-pch| -include \S*cmake_pch\.hxx")
kept = [dict(e, command=pch.sub("", e["command"])) for e in entries
        if not e["file"].endswith("cmake_pch.hxx.cxx")]
json.dump(kept, open(sys.argv[2], "w"), indent=1)
EOF

# The build's commands are g++'s, whose warnings the build itself enforces: clang's own warnings
# are left out (-w), so what is reported is what the checks find. Asio's concepts are off: with
# them clang takes Beast's ssl_stream teardown (declared with one, defined without) for two
# functions and cannot read the TLS listener. A finding is an error, so each
# file's status says whether it has one; a file's output is printed whole once it is done.
run_one() {
  local out
  out=$("$tidy" -p "$db" --quiet --warnings-as-errors='*' \
    --extra-arg=-w --extra-arg=-DBOOST_ASIO_DISABLE_CONCEPTS "$1" 2>&1) && return 0
  printf '%s\n' "$out" | grep -v ' warnings\? generated\.$' || true
  return 1
}
export -f run_one
export tidy db
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "${KOVA_TIDY_JOBS:-$(nproc)}" bash -c 'run_one "$1"' _ && exit 0
echo "clang-tidy: findings above" >&2
exit 1
