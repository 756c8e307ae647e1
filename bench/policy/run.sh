#!/usr/bin/env bash
# Policy-fetch benchmark: a real qor-server holding 200 rules and 10,000
# block-list entries answers GET /api/client/rules on 256 keep-alive
# connections (wrk), gzip-coded and plain; nginx serves the identical answer
# bytes as static files (the gzip variant through gzip_static) in the same
# run, and the ratio qor/nginx is printed for both.
#
# Environment: BUILD_DIR, PORT, NGINX_PORT, CONNS, DURATION.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/bench/lib.sh"
need_packages wrk nginx-light
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18095}
NGINX_PORT=${NGINX_PORT:-18096}
CONNS=${CONNS:-256}
DURATION=${DURATION:-10s}

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qor-server qor-agentsim >/dev/null

TMP=$(mktemp -d)
chmod 755 "$TMP"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  set +e
  for pid in $SERVER_PID $NGINX_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap cleanup EXIT

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
# UTC, so that the times written below are in the server's stored form.
(cd "$TMP" && TZ=UTC exec "$BUILD_DIR/qor-server" -config "$TMP/server.yaml" >/dev/null 2>"$TMP/server.err") &
SERVER_PID=$!
wait_port "$PORT"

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

wrk_rps() {
  local port=$1
  shift
  wrk -t2 -c"$CONNS" -d"$DURATION" --latency "$@" "http://127.0.0.1:$port/api/client/rules" >"$TMP/wrk.out"
  grep -E "Requests/sec|Transfer/sec|50%|99%|Socket errors|Non-2xx" "$TMP/wrk.out" | sed 's/^/    /' >&2
  awk '/Requests\/sec/ {print $2}' "$TMP/wrk.out"
}

for variant in gzip plain; do
  extra=()
  [ "$variant" = gzip ] && extra=(-H 'Accept-Encoding: gzip')
  echo
  echo "== wrk -t2 -c$CONNS -d$DURATION, $variant answer =="
  echo "  qor-server:"
  q=$(wrk_rps "$PORT" "${HDR[@]}" "${extra[@]}")
  echo "  nginx (static file):"
  n=$(wrk_rps "$NGINX_PORT" "${HDR[@]}" "${extra[@]}")
  awk -v q="$q" -v n="$n" -v v="$variant" \
    'BEGIN { printf "  %s: qor %.0f req/s, nginx %.0f req/s, ratio qor/nginx %.2f (goal 0.50)\n", v, q, n, q / n }'
done
