#!/usr/bin/env bash
# Policy changes reaching waiting agents, and the cost of agents that only
# ask whether anything changed. Against a real qor-server on SQLite:
#
# 1. AGENTS (2,000) simulated agents wait for changes of their policy
#    (If-None-Match, ?wait=10); one block-list entry is added through the
#    admin API; printed: how long until each agent holds the new document
#    (goal: 99% within 1 s, all within 2 s).
# 2. COND_AGENTS (10,000) agents make a conditional fetch every 10 s with
#    nothing changed (each answered 304) for COND_SECONDS; printed: the
#    server's CPU time over that span as a share of one core (goal: under
#    10%), beside two baselines over the same span: the same agents
#    fetching the whole document each time (as agents did before), and the
#    server idle.
#
# Environment: BUILD_DIR, PORT, AGENTS, COND_AGENTS, COND_SECONDS; SERVER_BIN
# and SIM, programs to run in place of the build's (nothing is built when
# both are given).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18097}
AGENTS=${AGENTS:-2000}
COND_AGENTS=${COND_AGENTS:-10000}
COND_SECONDS=${COND_SECONDS:-30}

raise_open_files
if [ -z "${SERVER_BIN:-}" ] || [ -z "${SIM:-}" ]; then
  bench_build qor-server qor-agentsim
fi
SIM=${SIM:-$BUILD_DIR/tools/agentsim/qor-agentsim}
bench_tmp

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
start_qor_server "$PORT"

TOKEN=$(curl -s -H 'Content-Type: application/json' -d '{"username":"admin","password":"bench-pass"}' \
  "http://127.0.0.1:$PORT/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')

echo "== $AGENTS agents waiting, one new block-list entry (load average $(cut -d' ' -f1-3 /proc/loadavg)) =="
"$SIM" --port "$PORT" --agents "$AGENTS" --prefix wait --longpoll 10 --admin-token "$TOKEN" --duration 20 \
  | sed 's/^/  /'

# CPU seconds (user + system) the server has used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$SERVER_PID/stat"; }

# The server's CPU share over one run of the simulator with "$@", from the
# end of the agents' registration to the end of the run.
cond_run() {
  "$SIM" --port "$PORT" --agents "$COND_AGENTS" --conditional 10 --threads 32 --duration "$COND_SECONDS" "$@" \
    >"$TMP/cond.out" &
  local sim=$! c0 c1
  until grep -q '^registered' "$TMP/cond.out" 2>/dev/null; do sleep 0.1; done
  c0=$(cpu)
  wait "$sim"
  c1=$(cpu)
  grep -v '^registered' "$TMP/cond.out" | sed 's/^/    /' >&2
  echo "scale=1; 100 * ($c1 - $c0) / $COND_SECONDS" | bc
}

echo "== $COND_AGENTS agents, a fetch each every 10 s, ${COND_SECONDS} s (load average $(cut -d' ' -f1-3 /proc/loadavg)) =="
c0=$(cpu)
sleep "$COND_SECONDS"
c1=$(cpu)
idle=$(echo "scale=1; 100 * ($c1 - $c0) / $COND_SECONDS" | bc)
plain=$(cond_run --prefix plain --unconditional)
cond=$(cond_run --prefix cond)
echo "  server CPU, share of one core: conditional fetches ${cond}% (goal < 10%);"
echo "    baselines: the same agents fetching the whole document ${plain}%, the server idle ${idle}%"
