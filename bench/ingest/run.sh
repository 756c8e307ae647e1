#!/usr/bin/env bash
# Ingestion benchmark: simulated agents post 100-record batches to a real
# qor-server with automatic blocking enabled; the stored records per second
# are compared, in the same run, with the best a raw SQLite writer does on the
# server's schema and settings (bench/ingest/raw_insert.cpp: RAW_PER_TX
# 100-row statements per transaction, default 8 as the server's group commit
# writes them under this load, the server's journal, checkpoint interval and
# page cache). The server keeps the summaries and the search index up as well
# and the baseline does neither: their cost counts against the server. For
# comparison with earlier figures the same writer also runs with one
# statement per transaction. Then the lag of the background blocking check
# behind ingestion is measured: a last batch pushes a fresh address over the
# threshold, and checks run in order, so its entry appears once every
# earlier batch has been checked.
#
# BACKEND=postgres runs the same against PostgreSQL (a throwaway cluster):
# the server on one database, the baseline a raw multi-row INSERT (100 rows
# per statement and transaction) into a second database of the same schema.
#
# Environment: BUILD_DIR, SERVER_BIN (another build's qor-server), PORT,
# AGENTS, DURATION, RAW_ROWS (default: as many as the server stored, at least
# 50000), RAW_PER_TX, TMPDIR (where both databases live), BACKEND (sqlite or
# postgres), PERF (a file: the server's profile over the load, recorded with
# call graphs by perf).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18090}
AGENTS=${AGENTS:-50}
DURATION=${DURATION:-10}
BACKEND=${BACKEND:-sqlite}
RAW_PER_TX=${RAW_PER_TX:-8}

bench_build qor-server qor-agentsim qor_ingest_raw qor_ingest_raw_pg
bench_tmp
bench_cleanup() { [ "$BACKEND" = postgres ] && pg_cluster_stop; }

# q SQL: one value from the server's database. The configuration holds one
# database section: a second one would be ignored, not merged.
if [ "$BACKEND" = postgres ]; then
  write_server_yaml "$TMP/server.yaml" "$PORT"
  source "$ROOT/scripts/pgcluster.sh"
  pg_cluster_start
  psql "$QOR_TEST_PG" -qc "CREATE DATABASE qor_bench" -c "CREATE DATABASE qor_raw"
  printf 'database:\n  driver: postgres\n  dsn: "%s"\n' "$QOR_TEST_PG dbname=qor_bench" >>"$TMP/server.yaml"
  q() { psql "$QOR_TEST_PG dbname=qor_bench" -Atc "$1" 2>/dev/null || echo 0; }
else
  write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
  q() { sqlite3 "$TMP/data/qor.db" "$1" 2>/dev/null || echo 0; }
fi
start_qor_server "$PORT"

URL="http://127.0.0.1:$PORT"
TOKEN=$(curl -s "$URL/api/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-pass"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
curl -s -X PUT "$URL/api/admin/auto-block" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"enabled":true,"threshold":50,"window_sec":60,"block_min":60,"only_block":true}' >/dev/null

# The marker batch: 50 "block" records of an address no agent sends.
MARK=198.19.0.1
python3 -c "import json; print(json.dumps({'logs': [{'source_ip': '$MARK', 'action': 'block'}] * 50}))" >"$TMP/mark.json"

echo "== $AGENTS agents posting 100-record batches for ${DURATION}s, automatic blocking on =="
if [ -n "${PERF:-}" ]; then
  perf record -q -g --call-graph dwarf,16384 -F 499 -o "$PERF" -p "$SERVER_PID" 2>/dev/null &
  PERF_PID=$!  # ends with the server at the latest
fi
OUT=$("$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT" --agents "$AGENTS" --duration "$DURATION" --batch 100)
if [ -n "${PERF:-}" ]; then
  kill -INT "$PERF_PID"
  wait "$PERF_PID" || true
fi
echo "  $OUT"
END=$(date +%s.%N)
curl -s "$URL/api/client/logs" -H 'X-Client-ID: sim-0' -H 'X-Client-Token: tok-sim-0' -d @"$TMP/mark.json" >/dev/null
n=0
for _ in $(seq 1200); do
  n=$(q "SELECT count(*) FROM blocked_ips WHERE ip = '$MARK'")
  [ "$n" = "1" ] && break
  sleep 0.05
done
LAG=$(awk -v a="$END" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
STORED=$(q "SELECT count(*) FROM access_logs")
AUTO=$(q "SELECT count(*) FROM blocked_ips WHERE auto_block")
DUP=$(q "SELECT count(*) FROM (SELECT ip FROM blocked_ips GROUP BY ip HAVING count(*) > 1) d")
echo "  stored rows $STORED; automatic entries $AUTO (addresses listed twice: $DUP);" \
  "checks caught up ${LAG}s after the load ended (marker listed: $n)"
# The server's peak resident memory over the whole run (queues included).
HWM=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status")
RSS=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status")
echo "  server memory: peak ${HWM} MiB, now ${RSS} MiB"
bench_stop "$SERVER_PID"

RAW_ROWS=${RAW_ROWS:-$(( STORED > 50000 ? STORED : 50000 ))}
# Let the server's writes reach the disk first, so that their write-back
# doesn't slow the baseline down. The baseline runs three times on fresh
# files and the median counts: single runs of it vary by a third on this
# kind of virtual disk.
sync
RATES=()
if [ "$BACKEND" = postgres ]; then
  # The baseline's database gets the server's schema from a server started
  # on it once.
  sed -i "s/dbname=qor_bench/dbname=qor_raw/" "$TMP/server.yaml"
  start_qor_server "$PORT"
  bench_stop "$SERVER_PID"
  echo "== raw PostgreSQL multi-row insert baseline (3 runs) =="
  for i in 1 2 3; do
    RAW=$("$BUILD_DIR/bench/ingest/qor_ingest_raw_pg" "$QOR_TEST_PG dbname=qor_raw" "$RAW_ROWS" 100)
    echo "  $RAW"
    RATES+=("$(sed -E 's/.* ([0-9]+) rows\/s.*/\1/' <<<"$RAW")")
    psql "$QOR_TEST_PG dbname=qor_raw" -qc "TRUNCATE access_logs"
  done
else
  echo "== raw SQLite writer on the server's settings, $RAW_PER_TX statements per transaction (3 runs) =="
  ONE=()
  for i in 1 2 3; do
    RAW=$("$BUILD_DIR/bench/ingest/qor_ingest_raw" "$TMP/raw$i.db" "$RAW_ROWS" 100 "$RAW_PER_TX")
    echo "  $RAW"
    RATES+=("$(sed -E 's/.* ([0-9]+) rows\/s.*/\1/' <<<"$RAW")")
    rm -f "$TMP/raw$i.db"*
    sync
    RAW=$("$BUILD_DIR/bench/ingest/qor_ingest_raw" "$TMP/raw$i.db" "$RAW_ROWS" 100 1)
    echo "  one statement per transaction, $RAW"
    ONE+=("$(sed -E 's/.* ([0-9]+) rows\/s.*/\1/' <<<"$RAW")")
    rm -f "$TMP/raw$i.db"*
    sync
  done
fi
R=$(printf '%s\n' "${RATES[@]}" | sort -n | sed -n 2p)

Q=$(sed -E 's/.*records [0-9]+ \(([0-9]+)\/s\).*/\1/' <<<"$OUT")
echo "ingestion $Q records/s, raw insert (median) $R rows/s, ratio $(ratio "$Q" "$R") (goal at least 0.70)"
if [ "$BACKEND" != postgres ]; then
  B=$(printf '%s\n' "${ONE[@]}" | sort -n | sed -n 2p)
  echo "raw insert with one statement per transaction (median) $B rows/s, ratio $(ratio "$Q" "$B")"
fi
