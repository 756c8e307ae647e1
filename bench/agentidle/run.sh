#!/usr/bin/env bash
# The agent at rest: qor-client enforcing ENTRIES block-list entries
# (default 100,000) in a private network namespace, beside its own
# qor-server there. Once the block list is in the kernel, prints how long
# that took from the agent's start, then the CPU time the agent used over
# DURATION seconds (default 60) with nothing changing, and its resident
# memory (now and at its peak); the server's figures over the same span are
# printed alongside as the baseline. Nothing outside the namespace is
# touched.
#
# Environment: BUILD_DIR (default build-bench), ENTRIES, DURATION, PORT.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
ENTRIES=${ENTRIES:-100000}
DURATION=${DURATION:-60}
PORT=${PORT:-18097}

bench_build qor-server qor-client

NS=qoridle$$
CHAIN=QI$$
bench_tmp
bench_cleanup() { ip netns del "$NS" 2>/dev/null; }
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
(cd "$TMP" && TZ=UTC exec ip netns exec "$NS" "$BUILD_DIR/qor-server" -config "$TMP/server.yaml" \
  >/dev/null 2>"$TMP/server.err") &
SERVER_PID=$!
bench_track "$SERVER_PID"
for _ in $(seq 100); do
  ip netns exec "$NS" curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.1
done

# The block list, written before the first fetch builds the document.
sqlite3 "$TMP/data/qor.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $ENTRIES - 1)
INSERT INTO blocked_ips (ip, reason, auto_block, expire_at, created_at)
SELECT '10.' || (i / 65536 % 256) || '.' || (i / 256 % 256) || '.' || (i % 256), 'bench', 0, NULL,
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now')
FROM n;
SQL

cat >"$TMP/client.yaml" <<YAML
server:
  url: http://127.0.0.1:$PORT
chain_name: $CHAIN
state_dir: $TMP/state
log_collector:
  nginx_access_log: $TMP/access.log
nginx:
  conf_dir: $TMP/nginx
  snippet_dir: $TMP/nginx
  reload: "true"
YAML
mkdir -p "$TMP/nginx"
START=$(date +%s.%N)
(exec ip netns exec "$NS" "$BUILD_DIR/qor-client" -config "$TMP/client.yaml" >"$TMP/client.log" 2>&1) &
CLIENT_PID=$!
bench_track "$CLIENT_PID"
for _ in $(seq 600); do
  n=$(ip netns exec "$NS" ipset list "${CHAIN}_block" -t 2>/dev/null | awk '/Number of entries/ {print $4}' || true)
  [ "${n:-0}" -ge "$ENTRIES" ] && break
  sleep 0.1
done
ENFORCED=$(date +%s.%N)
[ "${n:-0}" -ge "$ENTRIES" ] || { echo "block list not enforced:"; cat "$TMP/client.log"; exit 1; }
sleep 5

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk -v k="$2" '$1 == k ":" {print $2 / 1024}' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)
c0=$(ticks "$CLIENT_PID"); s0=$(ticks "$SERVER_PID")
sleep "$DURATION"
c1=$(ticks "$CLIENT_PID"); s1=$(ticks "$SERVER_PID")

printf 'block list of %d entries enforced %.2f s after the agent started\n' "$ENTRIES" \
  "$(echo "$ENFORCED - $START" | bc)"
printf 'over %d s at rest:\n' "$DURATION"
printf '  agent:  cpu %.2f s (%.3f %%)  rss %.1f MB  peak %.1f MB\n' "$(echo "($c1 - $c0) / $HZ" | bc -l)" \
  "$(echo "($c1 - $c0) / $HZ / $DURATION * 100" | bc -l)" "$(rss "$CLIENT_PID" VmRSS)" "$(rss "$CLIENT_PID" VmHWM)"
printf '  server: cpu %.2f s (%.3f %%)  rss %.1f MB  peak %.1f MB (baseline)\n' "$(echo "($s1 - $s0) / $HZ" | bc -l)" \
  "$(echo "($s1 - $s0) / $HZ / $DURATION * 100" | bc -l)" "$(rss "$SERVER_PID" VmRSS)" "$(rss "$SERVER_PID" VmHWM)"
