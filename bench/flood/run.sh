#!/usr/bin/env bash
# Flood benchmark: one agent posts FLOODERS parallel log batches of BATCH_KB
# again and again for SECONDS while AGENTS other agents send heartbeats and
# batches and the console lists the agents; the same load runs first without
# the flood as the baseline. Prints the heartbeats' and console reads'
# median and worst latency and the other agents' ingestion rate of both
# runs. Goal: worst under 500 ms during the flood, ingestion of the other
# agents unaffected.
#
# Environment: BUILD_DIR, SERVER_BIN (another qor-server to measure, e.g. an
# older build), PORT, SECONDS, FLOODERS, BATCH_KB, AGENTS.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18098}
SECONDS_EACH=${SECONDS:-20}
FLOODERS=${FLOODERS:-32}
BATCH_KB=${BATCH_KB:-1024}
AGENTS=${AGENTS:-4}

bench_build qor-server qor_bench_flood
bench_tmp

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
printf 'agent:\n  enroll_key: bench-key\n' >>"$TMP/server.yaml"
start_qor_server "$PORT"

"$BUILD_DIR/bench/flood/qor_bench_flood" "$PORT" "$SECONDS_EACH" "$FLOODERS" "$BATCH_KB" "$AGENTS"
