#!/usr/bin/env bash
# Two qor-server processes on one PostgreSQL database (a throwaway cluster)
# serving simulated agents spread over both: log batches, heartbeats and
# policy fetches, while update commands are queued for every agent through
# either server and automatic blocking runs in both. Checks and prints that
# no command was handed out twice and no address listed twice.
#
# Environment: BUILD_DIR, AGENTS (2000), DURATION (20), PORT (18100; the
# second server takes PORT+1).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/pgcluster.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
AGENTS=${AGENTS:-2000}
DURATION=${DURATION:-20}
PORT=${PORT:-18100}
PORT2=$((PORT + 1))

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qor-server qor-agentsim >/dev/null

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  pg_cluster_stop
  rm -rf "$TMP"
}
trap cleanup EXIT
pg_cluster_start
psql "$QOR_TEST_PG" -qc "CREATE DATABASE qor_sim" >/dev/null
DSN="$QOR_TEST_PG dbname=qor_sim"

for port in "$PORT" "$PORT2"; do
  mkdir -p "$TMP/$port"
  write_server_yaml "$TMP/$port/server.yaml" "$port"
  printf 'database:\n  driver: postgres\n  dsn: "%s"\n' "$DSN" >>"$TMP/$port/server.yaml"
  (cd "$TMP/$port" && exec "$BUILD_DIR/qor-server" -config "$TMP/$port/server.yaml" >/dev/null 2>"$TMP/$port/err") &
  PIDS+=($!)
  wait_port "$port"
done

token() {
  curl -s "http://127.0.0.1:$1/api/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-pass"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}
T1=$(token "$PORT")
T2=$(token "$PORT2")
curl -s -X PUT "http://127.0.0.1:$PORT/api/admin/auto-block" -H "Authorization: Bearer $T1" \
  -H 'Content-Type: application/json' \
  -d '{"enabled":true,"threshold":50,"window_sec":60,"block_min":60,"only_block":true}' >/dev/null

# Queues one update per registered agent, alternating servers, while the
# agents run; stops when the agents are done.
queue_commands() {
  sleep 3
  local ids i=0
  ids=$(curl -s "http://127.0.0.1:$PORT/api/admin/clients" -H "Authorization: Bearer $T1" |
    python3 -c 'import json,sys; print(" ".join(str(c["id"]) for c in json.load(sys.stdin)["data"]))')
  for id in $ids; do
    if ((i++ % 2)); then port=$PORT2 tok=$T2; else port=$PORT tok=$T1; fi
    curl -s -X POST "http://127.0.0.1:$port/api/admin/clients/$id/trigger-update" -H "Authorization: Bearer $tok" >/dev/null
  done
  echo "$i" >"$TMP/queued"
}
queue_commands &
QUEUER=$!

echo "== $AGENTS agents over two servers on one PostgreSQL database for ${DURATION}s =="
OUT=$("$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT,$PORT2" --agents "$AGENTS" --duration "$DURATION" \
  --batch 20 --mixed --every 1 --hot 50) || true
wait "$QUEUER"
echo "  $OUT"
q() { psql "$DSN" -Atc "$1"; }
QUEUED=$(cat "$TMP/queued")
DELIVERED=$(q "SELECT count(*) FROM client_commands WHERE status = 'delivered'")
DUP=$(q "SELECT count(*) FROM (SELECT ip FROM blocked_ips WHERE auto_block GROUP BY ip HAVING count(*) > 1) d")
AUTO=$(q "SELECT count(*) FROM blocked_ips WHERE auto_block")
echo "  commands queued $QUEUED, marked delivered $DELIVERED; automatic entries $AUTO, addresses listed twice: $DUP"
TWICE=$(sed -E 's/.*handed out twice: ([0-9]+).*/\1/' <<<"$OUT")
if [ "$TWICE" = "0" ] && [ "$DUP" = "0" ]; then
  echo "  OK: no command handed out twice, no address listed twice"
else
  echo "  FAILED: commands handed out twice $TWICE, addresses listed twice $DUP"
  exit 1
fi
