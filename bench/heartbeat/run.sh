#!/usr/bin/env bash
# Heartbeats that report the policy the agent enforces, against heartbeats
# without a report (as agents sent them before), on the same server build
# and a fresh SQLite database each: AGENTS simulated agents send heartbeats
# back to back for DURATION seconds. Printed: heartbeats a second of both runs and
# their ratio (goal: reports cost the hot path next to nothing). With
# BASE_SERVER_BIN (another build, e.g. of the commit before), its plain
# heartbeats are measured too, as the baseline build.
#
# Environment: BUILD_DIR, PORT, AGENTS, DURATION; SERVER_BIN and SIM, programs
# to run in place of the build's (nothing is built when both are given);
# BASE_SERVER_BIN.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18096}
AGENTS=${AGENTS:-200}
DURATION=${DURATION:-10}

if [ -z "${SERVER_BIN:-}" ] || [ -z "${SIM:-}" ]; then
  bench_build qor-server qor-agentsim
fi
SERVER_BIN=${SERVER_BIN:-$BUILD_DIR/qor-server}
SIM=${SIM:-$BUILD_DIR/tools/agentsim/qor-agentsim}

bench_tmp

# Runs the simulator's heartbeats against a fresh server; prints the rate.
measure() {
  local bin=$1 name=$2
  shift 2
  rm -rf "$TMP/data"
  write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
  SERVER_BIN=$bin start_qor_server "$PORT"
  local out
  out=$("$SIM" --port "$PORT" --agents "$AGENTS" --prefix hb --batch 0 --heartbeats --duration "$DURATION" "$@")
  bench_stop "$SERVER_PID"
  local rate
  rate=$(echo "$out" | sed -n 's/.*requests [0-9]* (\([0-9]*\)\/s).*failures \([0-9]*\).*/\1 \2/p')
  printf '  %-40s %s heartbeats/s (failures %s)\n' "$name" "${rate% *}" "${rate#* }" >&2
  echo "${rate% *}"
}

echo "== $AGENTS agents, heartbeats back to back for $DURATION s each (load average $(cut -d' ' -f1-3 /proc/loadavg)) =="
if [ -n "${BASE_SERVER_BIN:-}" ]; then
  base=$(measure "$BASE_SERVER_BIN" "baseline build, no report")
fi
plain=$(measure "$SERVER_BIN" "this build, no report")
report=$(measure "$SERVER_BIN" "this build, with a policy report" --report)
printf '  with a report / without: %.2f\n' "$(echo "$report / $plain" | bc -l)"
if [ -n "${base:-}" ]; then
  printf '  this build / baseline build (no report): %.2f\n' "$(echo "$plain / $base" | bc -l)"
fi
