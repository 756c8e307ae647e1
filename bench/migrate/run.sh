#!/usr/bin/env bash
# Move benchmark: a SQLite file of ROWS access records over DAYS days, written
# by a raw writer (qor_migrate_fill), moved into a fresh database of a
# throwaway PostgreSQL cluster with qor-server -migrate-from; prints the
# move's records per second and the time 10 million records would take at
# that rate. Baseline, in the same run: the same records exported by the
# sqlite3 shell and loaded with one psql COPY into a second fresh database of
# the same schema (made by the server), its default partition taking them and
# every index kept up to date meanwhile (what the move would cost if it
# didn't build the record indexes after the copy).
#
# Environment: BUILD_DIR (default build-bench), ROWS (default 1000000), DAYS
# (default 30), TMPDIR (where the file, the export and the cluster live),
# BASELINE (default 1; 0 leaves the baseline out, for large ROWS).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
source "$ROOT/scripts/pgcluster.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
ROWS=${ROWS:-1000000}
BASELINE=${BASELINE:-1}
DAYS=${DAYS:-30}

bench_build qor-server qor_migrate_fill
bench_cleanup() { pg_cluster_stop; }
bench_tmp
pg_cluster_start
psql "$QOR_TEST_PG" -qc "CREATE DATABASE qor_moved" -c "CREATE DATABASE qor_copied"

echo "source: $ROWS records over $DAYS days"
"$BUILD_DIR/bench/migrate/qor_migrate_fill" "$TMP/qor.db" "$ROWS" "$DAYS"
echo "source file: $(du -h "$TMP/qor.db" | cut -f1)"

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

write_server_yaml "$TMP/server.yaml" 18290
printf 'database:\n  driver: postgres\n  dsn: "%s"\n' "$QOR_TEST_PG dbname=qor_moved" >>"$TMP/server.yaml"
start=$(now)
"$BUILD_DIR/qor-server" -config "$TMP/server.yaml" -migrate-from "$TMP/qor.db" 2>"$TMP/move.err" >"$TMP/move.out" ||
  { cat "$TMP/move.err" "$TMP/move.out"; exit 1; }
move_secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
grep -c '迁移 access_logs:' "$TMP/move.err" | xargs echo "progress lines:"
cat "$TMP/move.out"

move_rate=$(rate "$ROWS" "$move_secs")
echo "move:     $ROWS records in ${move_secs} s, $move_rate records/s; 10M at this rate: $(awk -v r="$move_rate" 'BEGIN { printf "%.1f", 1e7 / r / 60 }') min"
[ "$BASELINE" = 1 ] || exit 0

# Baseline: the same columns through the shell's export and one COPY.
write_server_yaml "$TMP/copied.yaml" 18291
printf 'database:\n  driver: postgres\n  dsn: "%s"\n' "$QOR_TEST_PG dbname=qor_copied" >>"$TMP/copied.yaml"
cols="id, client_id, source_ip, dest_port, protocol, user_agent, path, action, rule_id, rule_name, country, province, city, district, bytes, created_at"
# The schema, made by moving a file without records.
"$BUILD_DIR/bench/migrate/qor_migrate_fill" "$TMP/empty.db" 0 >/dev/null
"$BUILD_DIR/qor-server" -config "$TMP/copied.yaml" -migrate-from "$TMP/empty.db" >/dev/null 2>&1
start=$(now)
sqlite3 -separator $'\t' "$TMP/qor.db" "SELECT $cols FROM access_logs ORDER BY id" >"$TMP/export.tsv"
psql "$QOR_TEST_PG dbname=qor_copied" -qc "\\copy access_logs ($cols) FROM '$TMP/export.tsv'"
copy_secs=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')

copy_rate=$(rate "$ROWS" "$copy_secs")
echo "baseline: $ROWS records in ${copy_secs} s, $copy_rate records/s (export + one COPY)"
echo "move / baseline time: $(awk -v a="$move_secs" -v b="$copy_secs" 'BEGIN { printf "%.2f", a / b }')"
