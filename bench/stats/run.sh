#!/usr/bin/env bash
# Statistics benchmark: for each record count of SIZES, starts qor-server on a
# file of that many access records and times every admin read endpoint over
# them (median of REPS requests each), prints the query plans of the main
# statements, and times a second start (nothing changed). Then times
# ingestion of 100-record batches with and without the substring index on a
# copy of the smallest file, and prints the index's share of the file.
#
# The files are generated once per size under BENCH_DATA and reused by later
# runs (stats-<count>/data/qor.db, progress in stats-<count>/fill.log), with
# their summaries and substring index, so the server's first start finds
# everything in place. A generation cut short goes on where it stopped at the
# next run; delete a folder to generate it again. Disk: about 0.52 GB per
# million records with the index; the final sorts of the table's indexes
# need some more in SQLITE_TMPDIR (default BENCH_DATA/tmp) beyond 20M. The
# generator stops (to be run again) rather than leave less than
# BENCH_KEEP_FREE_GB (GiB, default 15) free on the disk. It writes some 20,000
# records/s on a busy 2-core machine, the substring index included.
#
# Each read is printed beside the same question put to the records alone by
# sqlite3 (no summaries, no substring index) and the ratio of the two.
#
# With BACKENDS="sqlite postgres" each file is then moved into a database of
# a throwaway PostgreSQL cluster (qor-server -migrate-from, timed) and the
# same reads are timed on a server running there (without the sqlite3
# column). INGEST=0 leaves the ingestion comparison out.
#
# Environment: BUILD_DIR (a configured build folder of the tree), BENCH_DATA,
# PORT, REPS, NAIVE_REPS, SIZES (default "1000000 10000000"), BACKENDS (default
# "sqlite"), INGEST, INGEST_BATCHES, BENCH_KEEP_FREE_GB.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
BENCH_DIR=$BUILD_DIR/bench-stats
BENCH_DATA=${BENCH_DATA:-$BUILD_DIR/stats-data}
PORT=${PORT:-18190}
REPS=${REPS:-7}
SIZES=${SIZES:-1000000 10000000}
INGEST_BATCHES=${INGEST_BATCHES:-1000}
BACKENDS=${BACKENDS:-sqlite}

bench_build qor-server
cmake -S "$ROOT/bench/stats" -B "$BENCH_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BENCH_DIR" --target qor_stats_bench -j2 >/dev/null
BENCH=$BENCH_DIR/qor_stats_bench
mkdir -p "$BENCH_DATA/tmp"
export SQLITE_TMPDIR=${SQLITE_TMPDIR:-$BENCH_DATA/tmp}

bench_tmp
if [[ " $BACKENDS " == *" postgres "* ]]; then
  source "$ROOT/scripts/pgcluster.sh"
  bench_cleanup() { pg_cluster_stop; }
  pg_cluster_start
fi

# $1: the folder holding data/qor.db; $2: a PostgreSQL database to run on
# instead.
start_server() {
  if [ -z "${2:-}" ]; then
    write_server_yaml "$TMP/server.yaml" "$PORT" "$1/data/qor.db"
  else
    # One database section: a second one would be refused, not merged.
    write_server_yaml "$TMP/server.yaml" "$PORT"
    printf 'database:\n  driver: postgres\n  dsn: "%s"\n' "$QOR_TEST_PG dbname=$2" >>"$TMP/server.yaml"
  fi
  local t0=$(date +%s.%N)
  (cd "$1" && exec "$BUILD_DIR/qor-server" -config "$TMP/server.yaml" >"$TMP/server.log" 2>&1) &
  SERVER_PID=$!
  bench_track "$SERVER_PID"
  for _ in $(seq 36000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || { tail -5 "$TMP/server.log"; exit 1; }
    sleep 0.1
  done
  echo "  server ready after $(echo "$(date +%s.%N) - $t0" | bc) s"
  grep -v '\[db\] slow' "$TMP/server.log" | grep -E '索引|汇总' | sed 's/^/    /' || true
  TOKEN=$(curl -s -X POST "http://127.0.0.1:$PORT/api/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-pass"}' | sed -E 's/.*"token":"([^"]+)".*/\1/')
}

stop_server() { bench_stop "$SERVER_PID"; }

# Each read beside the same question asked of the records alone: one
# sqlite3 statement on the file that uses neither the summaries nor the
# substring index (as a server without them would have to), so that the
# ratio shows what they buy. Listing questions count their matches and read
# the first page, as the server does. "total" is the share of the records a
# search matches.
DAY7=$(date -d '-7 day' +%F)
DAY30=$(date -d '-30 day' +%F)
DAY1=$(date -d '-1 day' +%F)
TODAY=$(date +%F)
page() { # $1: the condition; $2: the offset
  echo "SELECT count(*) FROM access_logs NOT INDEXED WHERE $1;
        SELECT * FROM access_logs WHERE $1 ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET ${2:-0};"
}
ENDPOINTS=(
  "/api/admin/logs" "$(page 1)"
  "/api/admin/logs?page=200" "$(page 1 9950)"
  "/api/admin/logs?action=block" "$(page "action = 'block'")"
  "/api/admin/logs?ip=1.2" "$(page "source_ip LIKE '%1.2%'")"
  "/api/admin/logs?ip=1.2.3" "$(page "source_ip LIKE '%1.2.3%'")"
  "/api/admin/logs?ip=10" "$(page "source_ip LIKE '%10%'")"
  "/api/admin/logs?ua=Firefox/95&country=cn" "$(page "user_agent LIKE '%Firefox/95%' AND country LIKE '%CN%'")"
  "/api/admin/logs?ua=bench%2036" "$(page "user_agent LIKE '%bench 36%'")"
  "/api/admin/logs?ua=mozilla" "$(page "user_agent LIKE '%mozilla%'")"
  "/api/admin/logs?keyword=page/499" "$(page "(user_agent LIKE '%page/499%' OR path LIKE '%page/499%')")"
  "/api/admin/logs?keyword=page/" "$(page "(user_agent LIKE '%page/%' OR path LIKE '%page/%')")"
  "/api/admin/logs?rule=rule-19&ip=1.2" "$(page "rule_name LIKE '%rule-19%' AND source_ip LIKE '%1.2%'")"
  "/api/admin/logs?from=$DAY1" "$(page "created_at >= '$DAY1'")"
  "/api/admin/logs/stats" "SELECT count(*), sum(action = 'block'), count(DISTINCT source_ip) FROM access_logs NOT INDEXED"
  "/api/admin/dashboard" "SELECT count(*), sum(action = 'block'), count(DISTINCT source_ip) FROM access_logs WHERE created_at >= '$TODAY';
     SELECT count(*), sum(action = 'block') FROM access_logs NOT INDEXED"
  "/api/admin/ip-stats?days=7" "SELECT source_ip, count(*) n, sum(action = 'allow'), sum(action = 'block'), max(created_at)
     FROM access_logs WHERE created_at >= '$DAY7' GROUP BY source_ip ORDER BY n DESC LIMIT 50"
  "/api/admin/ip-stats?days=30" "SELECT source_ip, count(*) n, sum(action = 'allow'), sum(action = 'block'), max(created_at)
     FROM access_logs WHERE created_at >= '$DAY30' GROUP BY source_ip ORDER BY n DESC LIMIT 50"
  "/api/admin/ua/recent" "SELECT user_agent, count(*) n FROM access_logs WHERE created_at >= '$DAY1'
     GROUP BY user_agent ORDER BY n DESC LIMIT 20"
  "/api/admin/geo/recent" "SELECT country, province, city, count(*) n FROM access_logs WHERE created_at >= '$DAY1'
     GROUP BY country, province, city ORDER BY n DESC LIMIT 20"
)

# Median of REPS reads through the server, then NAIVE_REPS (default 1: a
# scan of 10M records takes seconds) runs of the plain statement by sqlite3.
# $1: the SQLite file the sqlite3 column reads; none leaves the column out.
time_endpoints() {
  local db=${1:-} i
  for ((i = 0; i < ${#ENDPOINTS[@]}; i += 2)); do
    local ep=${ENDPOINTS[i]} sql=${ENDPOINTS[i + 1]} times=() plain=() total
    for _ in $(seq "$REPS"); do
      times+=("$(curl -s -o "$TMP/answer.json" -w '%{time_total}' -H "Authorization: Bearer $TOKEN" \
        "http://127.0.0.1:$PORT$ep")")
    done
    total=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["data"]; print(d.get("total", "") if isinstance(d, dict) else "")' \
      "$TMP/answer.json")
    if [ -z "$db" ]; then
      printf '%s\n' "${times[@]}" | sort -n | awk -v ep="$ep" -v total="$total" '{a[NR]=$1} END {
        printf "  %-48s median %8.2f ms  %s\n", ep, a[int((NR+1)/2)]*1000, (total == "" ? "" : "total " total) }'
      continue
    fi
    for _ in $(seq "${NAIVE_REPS:-1}"); do
      local t0=$(date +%s.%N)
      sqlite3 -readonly "$db" "$sql" >/dev/null
      plain+=("$(echo "$(date +%s.%N) - $t0" | bc)")
    done
    local server_ms plain_ms
    server_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]*1000}')
    plain_ms=$(printf '%s\n' "${plain[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]*1000}')
    awk -v ep="$ep" -v s="$server_ms" -v p="$plain_ms" -v total="$total" 'BEGIN {
      printf "  %-48s median %8.2f ms  sqlite3 alone %9.2f ms  (%6.1fx)  %s\n", ep, s, p, p / (s > 0 ? s : 0.01),
        (total == "" ? "" : "total " total) }'
  done
}

plans() {
  local db=$1 day
  day=$(date -u +%F)
  for q in \
    "SELECT * FROM access_logs WHERE source_ip NOT LIKE '%:%' ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0" \
    "SELECT * FROM access_logs NOT INDEXED WHERE id IN (SELECT rowid FROM access_log_search WHERE access_log_search MATCH 'source_ip : (\"1.2.3\")') AND source_ip NOT LIKE '%:%' AND source_ip LIKE '%1.2.3%' ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0" \
    "SELECT count(*) FROM access_log_search WHERE access_log_search MATCH 'path : (\"page/499\")'" \
    "SELECT id, created_at FROM access_logs NOT INDEXED WHERE id IN (SELECT rowid FROM (SELECT rowid FROM access_log_search WHERE access_log_search MATCH 'path : (\"page/499\")' AND rowid >= 1000 ORDER BY rowid DESC) UNION ALL SELECT id FROM access_logs NOT INDEXED WHERE id > 2000 AND source_ip NOT LIKE '%:%') ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0" \
    "SELECT EXISTS (SELECT 1 FROM access_log_search_times INDEXED BY idx_access_log_search_times_newest WHERE newest >= '$day' AND bucket < 1) OR EXISTS (SELECT 1 FROM access_logs NOT INDEXED WHERE id >= 1024 AND id < 1500 AND created_at >= '$day')" \
    "SELECT count(*) FROM (SELECT 1 FROM access_log_search WHERE access_log_search MATCH 'path : \"499\"' LIMIT 50000)" \
    "SELECT * FROM access_logs INDEXED BY idx_access_logs_source_ip_created_at_id_action WHERE source_ip NOT LIKE '%:%' AND source_ip IN (SELECT value FROM json_each('[\"1.2.3.4\",\"1.2.3.5\"]')) ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0" \
    "SELECT coalesce(sum(total), 0) FROM access_log_value_stats WHERE kind = 'ip' AND value LIKE '%10%'" \
    "SELECT coalesce(sum(total), 0) FROM access_log_ua_stats WHERE user_agent LIKE '%mozilla%'" \
    "SELECT source_ip, sum(total), sum(allow_count), sum(block_count), max(last_seen) FROM access_log_hourly_ip_stats WHERE hour IN (SELECT value FROM json_each('[\"$day 10\",\"$day 11\"]')) AND source_ip IN (SELECT value FROM json_each('[\"1.2.3.4\"]')) GROUP BY source_ip" \
    "SELECT source_ip, total FROM access_log_daily_ip_stats WHERE day = '$day' AND magnitude >= coalesce((SELECT magnitude FROM access_log_daily_ip_stats WHERE day = '$day' ORDER BY magnitude DESC LIMIT 1 OFFSET 9), 0) ORDER BY total DESC LIMIT 10"; do
    echo "  $q"
    sqlite3 "$db" "EXPLAIN QUERY PLAN $q" | sed 's/^/      /'
  done
}

for size in $SIZES; do
  dir=$BENCH_DATA/stats-$size
  echo "== $size records =="
  # A file of an earlier generator has no bench_fill table: used as it is.
  unfinished=$(sqlite3 "$dir/data/qor.db" "SELECT count(*) = 0 FROM bench_fill WHERE name = 'done'" 2>/dev/null || true)
  if [[ ! -f "$dir/data/qor.db" || "$unfinished" == 1 ]]; then
    mkdir -p "$dir/data"
    echo "  generating (once, kept in $dir)"
    t0=$(date +%s)
    "$BENCH" fill "$dir/data/qor.db" "$size" 2>&1 | grep -v '\[db\] slow' | tee -a "$dir/fill.log" | sed 's/^/    /'
    echo "  generated in $(( $(date +%s) - t0 )) s"
  fi
  start_server "$dir"
  time_endpoints "$dir/data/qor.db"
  stop_server
  echo "  start with nothing changed:"
  start_server "$dir"
  stop_server
  sqlite3 "$dir/data/qor.db" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
  ls -la "$dir/data/qor.db" | awk '{printf "  file size %.0f MB", $5 / 1e6}'
  sqlite3 "$dir/data/qor.db" \
    "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'access_log_search%'" | awk '{printf ", substring index %.0f MB\n", $1 / 1e6}'
  plans "$dir/data/qor.db"
  [[ " $BACKENDS " == *" postgres "* ]] || continue
  echo "== $size records on PostgreSQL =="
  psql "$QOR_TEST_PG" -qc "CREATE DATABASE stats_$size"
  write_server_yaml "$TMP/move.yaml" "$PORT"
  printf 'database:\n  driver: postgres\n  dsn: "%s"\n' "$QOR_TEST_PG dbname=stats_$size" >>"$TMP/move.yaml"
  t0=$(date +%s.%N)
  "$BUILD_DIR/qor-server" -config "$TMP/move.yaml" -migrate-from "$dir/data/qor.db" >"$TMP/move.out" 2>"$TMP/move.err" ||
    { tail -5 "$TMP/move.err"; cat "$TMP/move.out"; exit 1; }
  echo "  moved in $(echo "$(date +%s.%N) - $t0" | bc) s"
  start_server "$dir" "stats_$size"
  time_endpoints
  stop_server
  psql "$QOR_TEST_PG dbname=stats_$size" -Atc "SELECT pg_size_pretty(pg_database_size(current_database()))" |
    sed 's/^/  database size /'
  psql "$QOR_TEST_PG" -qc "DROP DATABASE stats_$size"
done
[ "${INGEST:-1}" = 1 ] || exit 0

smallest=$(tr ' ' '\n' <<<"$SIZES" | sort -n | head -1)
echo "== ingestion, 100-record batches on the $smallest-record file, with and without the substring index =="
cp "$BENCH_DATA/stats-$smallest/data/qor.db" "$TMP/with.db"
cp "$TMP/with.db" "$TMP/without.db"
sqlite3 "$TMP/without.db" "DROP TRIGGER access_logs_search_insert; DROP TRIGGER access_logs_search_delete;
  DROP TRIGGER access_logs_search_update; DROP TABLE access_log_search; DROP TABLE access_log_search_terms; VACUUM"
ls -la "$TMP/without.db" | awk '{printf "  file size without the index %.0f MB\n", $5 / 1e6}'
for run in 1 2; do
  for v in without with; do
    cp "$TMP/$v.db" "$TMP/ingest.db"
    echo "  $v index: $("$BENCH" ingest "$TMP/ingest.db" "$INGEST_BATCHES" summaries | grep ingest)"
    rm -f "$TMP"/ingest.db*
  done
done
