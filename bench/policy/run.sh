#!/usr/bin/env bash
# Policy-fetch benchmark: a real qor-server holding 200 rules and 10,000
# block-list entries answers GET /api/client/rules on 256 keep-alive
# connections (wrk), gzip-coded and plain; nginx serves the identical answer
# bytes as static files (the gzip variant through gzip_static) in the same
# run. Printed for both: throughput and p50/p99 latency of each, the ratios
# qor/nginx and the goals (gzip throughput at least 0.9x nginx's, plain p99
# at most twice nginx's).
#
# Environment: BUILD_DIR, PORT, NGINX_PORT, CONNS, DURATION, VARIANTS (gzip,
# plain or both, the default); SERVER_BIN, a
# qor-server program to run in place of the build's (to compare two builds).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need_packages wrk nginx-light
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18095}
NGINX_PORT=${NGINX_PORT:-18096}
CONNS=${CONNS:-256}
DURATION=${DURATION:-10s}
VARIANTS=${VARIANTS:-gzip plain}

raise_open_files
bench_build qor-server qor-agentsim
bench_tmp

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
# In UTC, so that the times written below are in the server's stored form.
start_qor_server "$PORT"

# The policy, written before the first fetch builds the document: 200 rules
# (40 of them for other agents) and 10,000 entries, a fifth of them expiring
# tomorrow.
sqlite3 "$TMP/data/qor.db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO rules (name, type, pattern, action, priority, enabled, global, client_id, description, created_at, updated_at)
SELECT 'rule-' || i, CASE i % 3 WHEN 0 THEN 'ua_block' WHEN 1 THEN 'port_deny' ELSE 'geo_block' END,
       CASE i % 3 WHEN 0 THEN 'BadBot-' || i WHEN 1 THEN CAST(1000 + i AS TEXT) ELSE 'CN:广东' END,
       'drop', 100 + i % 7, 1, CASE WHEN i % 5 = 0 THEN 0 ELSE 1 END,
       CASE WHEN i % 5 = 0 THEN 'other-' || i ELSE '' END, 'benchmark rule',
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'), strftime('%Y-%m-%d %H:%M:%S+00:00', 'now')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO blocked_ips (ip, reason, auto_block, expire_at, created_at)
SELECT '198.18.' || (i / 256) || '.' || (i % 256), CASE WHEN i % 5 = 0 THEN '自动封禁: 超过频率阈值' ELSE 'manual' END,
       i % 5 = 0, CASE WHEN i % 5 = 0 THEN strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '+1 day') END,
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now')
FROM n;
SQL
"$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT" --agents 1 --prefix bench --register-only >/dev/null
HDR=(-H 'X-Client-ID: bench-0' -H 'X-Client-Token: tok-bench-0')

mkdir -p "$TMP/www"
curl -s "${HDR[@]}" "http://127.0.0.1:$PORT/api/client/rules" -o "$TMP/www/policy.json"
curl -s "${HDR[@]}" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$PORT/api/client/rules" -o "$TMP/www/policy.json.gz"
python3 - "$TMP/www/policy.json" "$TMP/www/policy.json.gz" <<'PY'
import gzip, json, sys
plain = open(sys.argv[1], "rb").read()
assert gzip.decompress(open(sys.argv[2], "rb").read()) == plain, "gzip answer differs"
d = json.loads(plain)["data"]
print(f"document: {len(plain)} bytes, gzip {len(open(sys.argv[2], 'rb').read())} bytes; "
      f"{len(d['rules'])} rules for this agent, {len(d['blocked_ips'])} entries")
PY
chmod -R a+rX "$TMP/www"

start_nginx "$TMP/nginx" "$NGINX_PORT" "$TMP/www" \
  "location = /api/client/rules { gzip_static on; gzip_vary on; try_files /policy.json =404; }"

# One wrk run against port $1; prints "req/s p50-ms p99-ms" and shows wrk's
# own summary lines on standard error.
wrk_run() {
  local port=$1
  shift
  wrk -t2 -c"$CONNS" -d"$DURATION" --latency "$@" "http://127.0.0.1:$port/api/client/rules" >"$TMP/wrk.out"
  grep -E "Transfer/sec|Socket errors|Non-2xx" "$TMP/wrk.out" | sed 's/^/    /' >&2
  awk 'function ms(v) {
         if (v ~ /us$/) return v * 0.001; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000;
         if (v ~ /s$/) return v * 1000; return v }
       /Requests\/sec/ { r = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
       END { printf "%.0f %.2f %.2f\n", r, p50, p99 }' "$TMP/wrk.out"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

summary=()
for variant in $VARIANTS; do
  extra=()
  [ "$variant" = gzip ] && extra=(-H 'Accept-Encoding: gzip')
  echo
  echo "== $variant answer: wrk -t2 -c$CONNS -d$DURATION (load average $(load)) =="
  read -r q q50 q99 < <(wrk_run "$PORT" "${HDR[@]}" "${extra[@]}")
  read -r n n50 n99 < <(wrk_run "$NGINX_PORT" "${HDR[@]}" "${extra[@]}")
  printf '  %-22s %9s %11s %11s\n' "" "req/s" "p50" "p99"
  printf '  %-22s %9s %9sms %9sms\n' "qor-server" "$q" "$q50" "$q99" "nginx (static file)" "$n" "$n50" "$n99"
  if [ "$variant" = gzip ]; then
    summary+=("$(printf 'gzip:  throughput qor/nginx %s (goal >= 0.90), p99 %.0f ms vs %.0f ms' \
      "$(ratio "$q" "$n")" "$q99" "$n99")")
  else
    summary+=("$(printf 'plain: throughput qor/nginx %s, qor %s req/s (goal: not lower than before), p99 %.0f ms vs %.0f ms, ratio %s (goal <= 2.00)' \
      "$(ratio "$q" "$n")" "$q" "$q99" "$n99" "$(ratio "$q99" "$n99")")")
  fi
done
echo
echo "== summary (load average $(load)) =="
printf '  %s\n' "${summary[@]}"
