#!/usr/bin/env bash
# The agent catching up on a backlog: qor-client, running beside its own
# qor-server in a private network namespace, finds LINES access-log lines
# (default 1,000,000) appended at once. Prints the agent's peak resident
# memory (VmHWM) once it has read them all, with its peak before the backlog
# as the baseline, and how long the reading took. CLIENT names another
# qor-client binary to measure (an older build, say).
#
# Environment: BUILD_DIR (default build-bench), LINES, PORT, CLIENT.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
LINES=${LINES:-1000000}
PORT=${PORT:-18098}

bench_build qor-server qor-client
CLIENT=${CLIENT:-$BUILD_DIR/qor-client}

NS=qorbacklog$$
CHAIN=QB$$
bench_tmp
bench_cleanup() { ip netns del "$NS" 2>/dev/null; }
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
(cd "$TMP" && TZ=UTC exec ip netns exec "$NS" "$BUILD_DIR/qor-server" -config "$TMP/server.yaml" \
  >/dev/null 2>"$TMP/server.err") &
bench_track $!
for _ in $(seq 100); do
  ip netns exec "$NS" curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.1
done

# The backlog, written aside first so the agent sees it arrive at once.
awk -v n="$LINES" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "198.18.%d.%d - - [18/Dec/2026:03:04:05 +0000] \"GET /item/%d HTTP/1.1\" 200 %d \"-\" \"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0\" qor_rule=- qor_port=80\n", int(i / 250) % 250, i % 250, i, 512 + i % 4096
}' >"$TMP/backlog.log"
: >"$TMP/access.log"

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
(exec ip netns exec "$NS" "$CLIENT" -config "$TMP/client.yaml" >"$TMP/client.log" 2>&1) &
CLIENT_PID=$!
bench_track "$CLIENT_PID"

offset() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d.get(sys.argv[2], {}).get("offset", -1))' \
  "$TMP/state/offsets.json" "$TMP/access.log" 2>/dev/null || echo -1; }
rss() { awk -v k="$2" '$1 == k ":" {print $2 / 1024}' "/proc/$1/status"; }
# Running, with the policy applied and records flowing.
for _ in $(seq 300); do
  ip netns exec "$NS" iptables -S "$CHAIN" >/dev/null 2>&1 && break
  sleep 0.1
done
printf '198.18.0.1 - - [18/Dec/2026:03:04:05 +0000] "GET / HTTP/1.1" 200 1 "-" "ua" qor_rule=- qor_port=80\n' \
  >>"$TMP/access.log"
for _ in $(seq 300); do
  [ "$(offset)" -gt 0 ] && break
  sleep 0.1
done
[ "$(offset)" -gt 0 ] || { echo "the agent never read the log:"; cat "$TMP/client.log"; exit 1; }
BEFORE=$(rss "$CLIENT_PID" VmHWM)

cat "$TMP/backlog.log" >>"$TMP/access.log"
SIZE=$(stat -c %s "$TMP/access.log")
START=$(date +%s.%N)
for _ in $(seq 6000); do
  [ "$(offset)" -ge "$SIZE" ] && break
  sleep 0.1
done
[ "$(offset)" -ge "$SIZE" ] || { echo "the agent did not catch up:"; tail "$TMP/client.log"; exit 1; }
END=$(date +%s.%N)
printf 'backlog of %d lines read in %.1f s\n' "$LINES" "$(echo "$END - $START" | bc)"
printf 'agent peak memory: %.1f MB after the backlog, %.1f MB before it (baseline)\n' \
  "$(rss "$CLIENT_PID" VmHWM)" "$BEFORE"
