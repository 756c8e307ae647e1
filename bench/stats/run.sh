#!/usr/bin/env bash
# Statistics benchmark: fills a database with 1M and then 10M access records,
# starts qor-server on it and times every admin read endpoint over the
# records (median of REPS requests each); also times ingestion of 100-record
# batches with and without the summary upkeep, and prints the query plans of
# the main statements.
#
# Environment: BUILD_DIR (a configured build folder of the tree), PORT, REPS,
# SMALL, LARGE (row counts), INGEST_BATCHES.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/bench/lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
BENCH_DIR=$BUILD_DIR/bench-stats
PORT=${PORT:-18190}
REPS=${REPS:-7}
SMALL=${SMALL:-1000000}
LARGE=${LARGE:-10000000}
INGEST_BATCHES=${INGEST_BATCHES:-2000}

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD_DIR" --target qor-server -j2 >/dev/null
cmake -S "$ROOT/bench/stats" -B "$BENCH_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BENCH_DIR" --target qor_stats_bench -j2 >/dev/null
BENCH=$BENCH_DIR/qor_stats_bench

TMP=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
mkdir -p "$TMP/data"
DB=$TMP/data/qor.db
write_server_yaml "$TMP/server.yaml" "$PORT"

start_server() {
  local t0=$(date +%s.%N)
  (cd "$TMP" && exec "$BUILD_DIR/qor-server" -config "$TMP/server.yaml" >"$TMP/server.log" 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    sleep 0.1
  done
  echo "server ready after $(echo "$(date +%s.%N) - $t0" | bc) s"
  TOKEN=$(curl -s -X POST "http://127.0.0.1:$PORT/api/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-pass"}' | sed -E 's/.*"token":"([^"]+)".*/\1/')
}

stop_server() {
  kill "$SERVER_PID" && wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

ENDPOINTS=(
  "/api/admin/logs"
  "/api/admin/logs?page=200"
  "/api/admin/logs?action=block"
  "/api/admin/logs?ip=1.2"
  "/api/admin/logs?ua=Firefox/95&country=cn"
  "/api/admin/logs?from=$(date -d '-1 day' +%F)"
  "/api/admin/logs?keyword=page/499"
  "/api/admin/logs/stats"
  "/api/admin/dashboard"
  "/api/admin/ip-stats?days=7"
  "/api/admin/ua/recent"
  "/api/admin/geo/recent"
)

time_endpoints() {
  for ep in "${ENDPOINTS[@]}"; do
    local times=()
    for _ in $(seq "$REPS"); do
      times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT$ep")")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v ep="$ep" '{a[NR]=$1} END {printf "  %-48s median %8.2f ms\n", ep, a[int((NR+1)/2)]*1000}'
  done
}

plans() {
  local today
  today=$(date -u -d "$(date -u +%F)" '+%F %T')
  for q in \
    "SELECT * FROM access_logs WHERE source_ip NOT LIKE '%:%' ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0" \
    "SELECT source_ip, total FROM access_log_daily_ip_stats WHERE day = '$(date -u +%F)' AND magnitude >= coalesce((SELECT magnitude FROM access_log_daily_ip_stats WHERE day = '$(date -u +%F)' ORDER BY magnitude DESC LIMIT 1 OFFSET 9), 0) ORDER BY total DESC LIMIT 10" \
    "SELECT count(*), sum(action = 'block') FROM access_logs WHERE created_at >= '$today' AND created_at < 'x' AND source_ip NOT LIKE '%:%'" \
    "SELECT count(*) FROM access_logs WHERE source_ip NOT LIKE '%:%' AND source_ip LIKE '%1.2%'"; do
    echo "  $q"
    sqlite3 "$DB" "EXPLAIN QUERY PLAN $q" | sed 's/^/      /'
  done
}

run_size() {
  echo "== $1 records =="
  start_server
  time_endpoints
  stop_server
}

echo "== fill $SMALL =="
"$BENCH" fill "$DB" "$SMALL"
ls -la "$DB" | awk '{print "  file size", $5}'
run_size "$SMALL"
plans

echo "== ingestion, 100-record batches on the $SMALL-record file =="
cp "$DB" "$TMP/ingest.db"
"$BENCH" ingest "$TMP/ingest.db" "$INGEST_BATCHES" raw
cp "$DB" "$TMP/ingest.db"
"$BENCH" ingest "$TMP/ingest.db" "$INGEST_BATCHES" summaries
rm -f "$TMP"/ingest.db*

echo "== fill up to $LARGE =="
"$BENCH" fill "$DB" "$((LARGE - SMALL))"
ls -la "$DB" | awk '{print "  file size", $5}'
run_size "$LARGE"
