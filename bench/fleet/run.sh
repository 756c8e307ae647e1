#!/usr/bin/env bash
# Many agents on a server: AGENTS simulated agents (15,000 by default; a
# process here may not hold more than 20,000 open files), each on a
# keep-alive connection of its own, against a real qor-server on SQLite.
# Prints the server's memory per idle connection and per connection holding
# a waiting policy fetch, and the latency of heartbeats sent at RATE a
# second (2,000) for SECONDS (20) among them. Goal: at most 6 KB a
# connection (50,000 agents in 300 MB), heartbeats p99 under 50 ms, none
# failed or dropped. With BASE_SERVER_BIN (another build, e.g. of the
# commit before), the same runs against it first, as the baseline.
#
# Environment: BUILD_DIR, PORT, AGENTS, RATE, SECONDS, SERVER_BIN,
# BASE_SERVER_BIN.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18099}
AGENTS=${AGENTS:-15000}
RATE=${RATE:-2000}
SECONDS_EACH=${SECONDS:-20}

bench_build qor-server qor_bench_fleet
bench_tmp
raise_open_files

run_one() {
  local label=$1 bin=$2
  rm -rf "$TMP/data"
  write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
  SERVER_BIN=$bin start_qor_server "$PORT"
  echo "== $label ($bin), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$BUILD_DIR/bench/fleet/qor_bench_fleet" "$PORT" "$SERVER_PID" "$AGENTS" "$RATE" "$SECONDS_EACH"
  bench_stop "$SERVER_PID"
}

[ -n "${BASE_SERVER_BIN:-}" ] && run_one baseline "$BASE_SERVER_BIN"
run_one "this build" "${SERVER_BIN:-$BUILD_DIR/qor-server}"
