#!/usr/bin/env bash
# The agent reading an nginx access log of LINES lines (default 1,000,000)
# against `wc -l` counting the same file: lines/s of both, by the clock and
# by CPU time, and their ratio (goal: at least 0.3, and 50,000 lines/s).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
bench_build qor_bench_agentlog
"$BUILD_DIR/bench/agentlog/qor_bench_agentlog" "${LINES:-1000000}"
