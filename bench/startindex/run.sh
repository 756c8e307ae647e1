#!/usr/bin/env bash
# Start benchmark: qor-server started on a file whose records its log search
# index does not cover (an index of another layout, dropped at start), for
# this build and, with BASELINE_BIN, an earlier one, each on its own copy of
# the file. Prints for each the seconds until it listens, until a search
# ("ip=1.2.3") is answered and until the index covers every record, and the
# ratios of this build's figures to the baseline's.
#
# Environment: DB (a file filled by bench/stats, e.g.
# build-bench/stats-data/stats-10000000/data/qor.db; without it ROWS records
# are generated into the temporary folder), ROWS (default 1000000),
# BASELINE_BIN (an earlier qor-server), SERVER_BIN (this build's qor-server,
# built into BUILD_DIR unless given), PORT, TMPDIR (where the copies live:
# twice the file's size).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18230}
ROWS=${ROWS:-1000000}

if [[ -z "${SERVER_BIN:-}" ]]; then
  bench_build qor-server
  SERVER_BIN=$BUILD_DIR/qor-server
fi
need_packages sqlite3
bench_tmp

if [[ -z "${DB:-}" ]]; then
  cmake -S "$ROOT/bench/stats" -B "$BUILD_DIR/bench-stats" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$BUILD_DIR/bench-stats" --target qor_stats_bench -j2 >/dev/null
  DB=$TMP/source.db
  "$BUILD_DIR/bench-stats/qor_stats_bench" fill "$DB" "$ROWS" | grep '^fill: rows' || true
fi
sqlite3 "$DB" "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
echo "file: $(sqlite3 "$DB" "SELECT max(id) FROM access_logs") records, $(du -h "$DB" | cut -f1)"

# $1: a label, $2: the qor-server binary. Sets LISTEN, SEARCH and INDEXED
# (seconds from the start).
measure() {
  local dir=$TMP/$1 t0 pid token now
  mkdir -p "$dir/data"
  cp "$DB" "$dir/data/qor.db"
  # No layout noted: every build drops such an index and makes it again.
  sqlite3 "$dir/data/qor.db" "DELETE FROM access_log_counters WHERE name = 'search_layout'"
  write_server_yaml "$dir/server.yaml" "$PORT" "$dir/data/qor.db"
  t0=$(date +%s.%N)
  (cd "$dir" && exec "$2" -config "$dir/server.yaml" >"$dir/server.log" 2>&1) &
  pid=$!
  bench_track "$pid"
  until (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do sleep 0.1; done
  LISTEN=$(echo "$(date +%s.%N) - $t0" | bc)
  token=$(curl -s -X POST "http://127.0.0.1:$PORT/api/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-pass"}' | sed -E 's/.*"token":"([^"]+)".*/\1/')
  curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$PORT/api/admin/logs?ip=1.2.3"
  SEARCH=$(echo "$(date +%s.%N) - $t0" | bc)
  until [[ $(sqlite3 "$dir/data/qor.db" "SELECT (SELECT value FROM access_log_counters WHERE name = 'search_indexed_to') \
      = (SELECT max(id) FROM access_logs)" 2>/dev/null) == 1 ]]; do
    sleep 1
  done
  INDEXED=$(echo "$(date +%s.%N) - $t0" | bc)
  bench_stop "$pid"
  printf '  %-9s listening after %7.1f s, a search answered after %7.1f s, index complete after %7.1f s\n' \
    "$1" "$LISTEN" "$SEARCH" "$INDEXED"
  grep -E '索引' "$dir/server.log" | sed 's/^/    /' || true
  rm -rf "$dir"
}

if [[ -n "${BASELINE_BIN:-}" ]]; then
  measure baseline "$BASELINE_BIN"
  BASE=("$LISTEN" "$SEARCH" "$INDEXED")
fi
measure this "$SERVER_BIN"
if [[ -n "${BASELINE_BIN:-}" ]]; then
  echo "this / baseline: listening $(ratio "$LISTEN" "${BASE[0]}"), search $(ratio "$SEARCH" "${BASE[1]}"), index complete $(ratio "$INDEXED" "${BASE[2]}")"
fi
