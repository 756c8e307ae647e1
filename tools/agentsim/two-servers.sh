#!/usr/bin/env bash
# Two qor-server processes on one PostgreSQL database (a throwaway cluster)
# serving simulated agents, each agent on both: log batches, heartbeats and
# policy fetches, with automatic blocking on in both. One update command per
# agent is queued before the agents poll and one more while they do, through
# either server's admin API. Checks and prints that every queued command
# reached an agent exactly once and no address was listed twice.
#
# Environment: BUILD_DIR, AGENTS (2000), DURATION (20), PORT (18100; the
# second server takes PORT+1).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/pgcluster.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
AGENTS=${AGENTS:-2000}
DURATION=${DURATION:-20}
PORT=${PORT:-18100}
PORT2=$((PORT + 1))

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qor-server qor-agentsim >/dev/null

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  pg_cluster_stop
  rm -rf "$TMP"
}
trap cleanup EXIT
pg_cluster_start
psql "$QOR_TEST_PG" -qc "CREATE DATABASE qor_sim" >/dev/null
DSN="$QOR_TEST_PG dbname=qor_sim"

for port in "$PORT" "$PORT2"; do
  mkdir -p "$TMP/$port"
  write_server_yaml "$TMP/$port/server.yaml" "$port"
  printf 'database:\n  driver: postgres\n  dsn: "%s"\n' "$DSN" >>"$TMP/$port/server.yaml"
  (cd "$TMP/$port" && exec "$BUILD_DIR/qor-server" -config "$TMP/$port/server.yaml" >/dev/null 2>"$TMP/$port/err") &
  PIDS+=($!)
  wait_port "$port"
done

token() {
  curl -s "http://127.0.0.1:$1/api/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-pass"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}
T1=$(token "$PORT")
T2=$(token "$PORT2")
curl -s -X PUT "http://127.0.0.1:$PORT/api/admin/auto-block" -H "Authorization: Bearer $T1" \
  -H 'Content-Type: application/json' \
  -d '{"enabled":true,"threshold":50,"window_sec":60,"block_min":60,"only_block":true}' >/dev/null

# queue ROUND: one update command per registered agent, the agents taken in
# turn by either server's admin API; the command ids are added to
# $TMP/queued.
queue() {
  python3 - "$PORT" "$T1" "$PORT2" "$T2" "$1" >>"$TMP/queued" <<'PY'
import http.client, json, sys, threading
servers = [(sys.argv[1], sys.argv[2]), (sys.argv[3], sys.argv[4])]
def call(conn, tok, method, path):
    conn.request(method, path, headers={"Authorization": "Bearer " + tok, "Content-Type": "application/json"})
    return json.loads(conn.getresponse().read())
conn = http.client.HTTPConnection("127.0.0.1", int(servers[0][0]))
ids = [c["id"] for c in call(conn, servers[0][1], "GET", "/api/admin/clients")["data"]]
out, lock = [], threading.Lock()
def worker(k):
    port, tok = servers[k % 2]
    conn = http.client.HTTPConnection("127.0.0.1", int(port))
    for id in ids[k::4]:
        answer = call(conn, tok, "POST", "/api/admin/clients/%d/trigger-update" % id)
        if answer.get("code") == 0:
            with lock:
                out.append(answer["data"]["command_id"])
threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print("\n".join(out))
PY
}

# Every agent talks to both servers at once: one simulator sends its log
# batches, heartbeats and policy fetches to one server, a second one the same
# agents' heartbeats and policy fetches to the other, so that two servers
# race to hand out each agent's commands.
"$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT" --agents "$AGENTS" --register-only >/dev/null
: >"$TMP/queued"
queue 1
BEFORE=$(wc -l <"$TMP/queued")
echo "== $AGENTS agents, each on both servers of one PostgreSQL database, for ${DURATION}s =="
echo "  commands queued before the agents poll: $BEFORE"
"$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT,$PORT2" --agents "$AGENTS" --duration "$DURATION" \
  --batch 20 --mixed --every 1 --hot 50 --commands "$TMP/got1" >"$TMP/out1" &
SIM1=$!
"$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT2,$PORT" --agents "$AGENTS" --duration "$DURATION" \
  --batch 0 --mixed --every 1 --commands "$TMP/got2" >"$TMP/out2" &
SIM2=$!
PIDS+=("$SIM1" "$SIM2")
sleep 1
queue 2
QUEUED=$(wc -l <"$TMP/queued")
echo "  commands queued while they poll: $((QUEUED - BEFORE))"
wait "$SIM1" || true
wait "$SIM2" || true
echo "  logs, heartbeats, policy: $(cat "$TMP/out1")"
echo "  heartbeats, policy:       $(cat "$TMP/out2")"
# A last heartbeat of every agent, on both servers at once, picks up what
# the timed run left queued (on a small machine an agent may poll only a few
# times in the run).
"$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT,$PORT2" --agents "$AGENTS" --batches 1 --batch 0 \
  --mixed --every 1 --commands "$TMP/got3" >"$TMP/out3" &
LAST=$!
"$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT2,$PORT" --agents "$AGENTS" --batches 1 --batch 0 \
  --mixed --every 1 --commands "$TMP/got4" >"$TMP/out4" || true
wait "$LAST" || true
echo "  last heartbeats:          $(cat "$TMP/out3")"
echo "                            $(cat "$TMP/out4")"

q() { psql "$DSN" -Atc "$1"; }
GOT=("$TMP/got1" "$TMP/got2" "$TMP/got3" "$TMP/got4")
RECEIVED=$(sort -u "${GOT[@]}" | wc -l)
TWICE=$(sort "${GOT[@]}" | uniq -d | wc -l)
UNKNOWN=$(sort -u "${GOT[@]}" | comm -13 <(sort -u "$TMP/queued") - | wc -l)
NEVER=$(sort -u "$TMP/queued" | comm -23 - <(sort -u "${GOT[@]}") | wc -l)
PENDING=$(q "SELECT count(*) FROM client_commands WHERE status = 'pending'")
BY1=$(sort -u "$TMP/got1" | wc -l)
BY2=$(sort -u "$TMP/got2" | wc -l)
BY3=$(sort -u "$TMP/got3" "$TMP/got4" | wc -l)
DUP=$(q "SELECT count(*) FROM (SELECT ip FROM blocked_ips WHERE auto_block GROUP BY ip HAVING count(*) > 1) d")
AUTO=$(q "SELECT count(*) FROM blocked_ips WHERE auto_block")
echo "  commands: queued $QUEUED, received $RECEIVED (in the run: first simulator $BY1, second $BY2; last heartbeats $BY3)," \
  "received twice $TWICE, never received $NEVER (still pending $PENDING), not queued $UNKNOWN"
echo "  automatic entries $AUTO, addresses listed twice $DUP"
# Statements PostgreSQL refused during the run, most frequent first.
ERRORS=$(grep -F 'ERROR:' "$PG_CLUSTER_DIR/log" | sed 's/.*ERROR: *//' || true)
echo "  statements refused by PostgreSQL: $(printf '%s' "$ERRORS" | grep -c . || true)"
printf '%s\n' "$ERRORS" | grep . | sort | uniq -c | sort -rn | head -5 | sed 's/^/    /' || true
if [ "$TWICE" = 0 ] && [ "$UNKNOWN" = 0 ] && [ "$NEVER" = 0 ] && [ "$DUP" = 0 ] && [ "$QUEUED" -gt 0 ]; then
  echo "  OK: every queued command handed out exactly once, no address listed twice"
else
  echo "  FAILED"
  exit 1
fi
