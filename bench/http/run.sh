#!/usr/bin/env bash
# Load test of the HTTP engine: builds the demo server and the load tool,
# runs many keep-alive connections against a route with blocking work, then
# compares plain throughput with nginx serving the same bytes as static files.
#
# Environment: BUILD_DIR, PORT, NGINX_PORT, CONNS, DURATION, WRK_CONNS, WRK_DURATION.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need_packages wrk nginx-light
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench/http}
PORT=${PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
CONNS=${CONNS:-2000}
DURATION=${DURATION:-15}
WRK_CONNS=${WRK_CONNS:-256}
WRK_DURATION=${WRK_DURATION:-10s}

raise_open_files
echo "open files limit: $(ulimit -n)"

cmake -S "$ROOT/bench/http" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qor_http_bench_server qor_http_loadgen >/dev/null

bench_tmp

# The same bytes for both servers: a small JSON answer and a ~1 MB document
# shaped like a policy.
mkdir -p "$TMP/www"
printf '{"code":0,"message":"ok","data":{"n":42}}' >"$TMP/www/small.json"
python3 - "$TMP/www/policy.json" <<'EOF'
import json, sys
rules = [{"id": i, "type": "ip", "value": f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}",
          "action": "block", "enabled": True, "remark": "auto"} for i in range(11000)]
doc = json.dumps({"code": 0, "message": "ok", "data": {"rules": rules}}, separators=(",", ":"))
open(sys.argv[1], "w").write(doc)
EOF
chmod -R a+rX "$TMP/www"

rss() {
  awk '/^VmHWM|^VmRSS/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$1/status"
  echo
}

"$BUILD_DIR/qor_http_bench_server" --port "$PORT" --files "$TMP/www" >"$TMP/server.log" 2>&1 &
SERVER_PID=$!
bench_track "$SERVER_PID"
wait_port "$PORT"
echo "qor bench server pid $SERVER_PID; $(rss "$SERVER_PID")"

echo
echo "== $CONNS keep-alive connections for ${DURATION}s on /work (0.2 ms blocking work, worker pool) =="
"$BUILD_DIR/qor_http_loadgen" --port "$PORT" --path /work --connections "$CONNS" --duration "$DURATION" --threads 2
echo "server memory: $(rss "$SERVER_PID")"

echo
echo "== same on /work-slow (slow pool) =="
"$BUILD_DIR/qor_http_loadgen" --port "$PORT" --path /work-slow --connections "$CONNS" --duration 5 --threads 2

start_nginx "$TMP/nginx" "$NGINX_PORT" "$TMP/www"

wrk_rps() {
  wrk -t2 -c"$WRK_CONNS" -d"$WRK_DURATION" --latency "$1" >"$TMP/wrk.out"
  grep -E "Requests/sec|Transfer/sec|50%|99%|Socket errors|Non-2xx" "$TMP/wrk.out" | sed 's/^/    /' >&2
  awk '/Requests\/sec/ {print $2}' "$TMP/wrk.out"
}

for file in small.json policy.json; do
  echo
  echo "== wrk -t2 -c$WRK_CONNS -d$WRK_DURATION /$file =="
  echo "  qor engine:"
  q=$(wrk_rps "http://127.0.0.1:$PORT/$file")
  echo "  nginx:"
  n=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/$file")
  echo "  $file: qor $q req/s, nginx $n req/s, ratio qor/nginx $(ratio "$q" "$n")"
done

echo
echo "server memory after all runs: $(rss "$SERVER_PID")"
