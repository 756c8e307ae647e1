#!/usr/bin/env bash
# Oversized-body benchmark: a real qor-server takes rounds of eight
# concurrent chunked uploads of 1 GiB each, to the login route (small limit)
# and to the log route (server.log_body_limit_mb, 16 MiB by default), while
# an agent keeps sending heartbeats; the log route once from an agent the
# server doesn't know and once from a registered one. Then the largest valid
# batch the log route takes (BATCH_ROUNDS of one, just under the 16 MiB
# limit): its writing must not hold heartbeats up by more than 500 ms, and
# the memory it took must be given back. Prints the server's resident memory
# before, at its peak (the kernel's VmHWM, reset for each run) and after, and
# the heartbeat delays. Goal: RSS grows by less than 50 MB and heartbeats keep
# being answered; a missed goal makes the script exit non-zero.
#
# Environment: BUILD_DIR, PORT, UPLOADS, SIZE_MB, CHUNK_KB, ROUNDS, BATCH_ROUNDS.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18097}
UPLOADS=${UPLOADS:-8}
SIZE_MB=${SIZE_MB:-1024}
CHUNK_KB=${CHUNK_KB:-64}
ROUNDS=${ROUNDS:-3}
BATCH_ROUNDS=${BATCH_ROUNDS:-3}

bench_build qor-server qor_bench_oversize
bench_tmp

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
start_qor_server "$PORT"

# Every run goes on after a missed goal; the script exits non-zero if any
# missed one.
missed=0
for run in "/api/auth/login unknown" "/api/client/logs unknown" "/api/client/logs known"; do
  read -r route agent <<<"$run"
  "$BUILD_DIR/bench/bodies/qor_bench_oversize" "$PORT" "$SERVER_PID" "$route" "$UPLOADS" "$SIZE_MB" "$CHUNK_KB" \
    "$ROUNDS" "$agent" || missed=1
done
"$BUILD_DIR/bench/bodies/qor_bench_oversize" "$PORT" "$SERVER_PID" /api/client/logs 1 16 "$CHUNK_KB" "$BATCH_ROUNDS" \
  batch || missed=1
exit "$missed"
