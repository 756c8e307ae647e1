#!/usr/bin/env bash
# The agent reading an nginx access log of LINES lines (default 1,000,000)
# against `wc -l` counting the same file: lines/s of both, by the clock and
# by CPU time, and their ratio (goal: at least 0.3, and 50,000 lines/s).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qor_bench_agentlog >/dev/null
"$BUILD_DIR/bench/agentlog/qor_bench_agentlog" "${LINES:-1000000}"
