#!/usr/bin/env bash
# Installs the dependencies, builds the server and runs it on a local devdb until Ctrl-C.
# The database is kept in .kova-data/. Options after the script name go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/release
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_TESTS=OFF -DKOVA_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kova kova-devdb

data=.kova-data
mkdir -p "$data/db"
chmod 700 "$data"
db_user=${KOVA_DEVDB_USER:-admin}
db_password=${KOVA_DEVDB_PASSWORD:-kova-dev-password}

devdb_pid="" kova_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$kova_pid" ] && kill -TERM "$kova_pid" 2>/dev/null && wait "$kova_pid" 2>/dev/null
  [ -n "$devdb_pid" ] && kill -TERM "$devdb_pid" 2>/dev/null && wait "$devdb_pid" 2>/dev/null
  exit 0
}
trap stop INT TERM EXIT

"$build/tools/devdb/kova-devdb" --bind 127.0.0.1 --port 0 --dbpath "$data/db" \
  --root-user "$db_user" --root-password "$db_password" --ttl-monitor-sec 60 >"$data/devdb.out" 2>"$data/devdb.log" &
devdb_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$data/devdb.out" && break
  kill -0 "$devdb_pid" 2>/dev/null || { cat "$data/devdb.log"; exit 1; }
  sleep 0.1
done
db_address=$(sed -n 's/^listening on //p' "$data/devdb.out")
[ -n "$db_address" ] || { echo "devdb did not start" >&2; exit 1; }

export KVA_DB_CONNECTION_STRING="mongodb://$db_address/?replicaSet=rs0&authSource=admin"
export KVA_DB_PROD_USERNAME="$db_user" KVA_DB_PROD_PASSWORD="$db_password"
export KVA_DB_REPLICA_USERNAME="$db_user" KVA_DB_REPLICA_PASSWORD="$db_password"
export KVA_KEYRING_FILE="${KVA_KEYRING_FILE:-$PWD/$data/credentials.json}"
port=${KVA_PORT:-5000}
echo "devdb on $db_address (data in $data/db); Kova on http://localhost:$port -- Ctrl-C stops both"
"$build/cmd/kova" "$@" &
kova_pid=$!
wait "$kova_pid" || true
kova_pid=""
