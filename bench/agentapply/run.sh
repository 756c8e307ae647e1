#!/usr/bin/env bash
# The agent's apply benchmark: 100,000 block-list entries enforced with
# ipset and iptables in a private network namespace (root), beside
# `ipset restore` of the same entries alone. Environment: BUILD_DIR,
# ENTRIES (default 100000).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qor-agentapply >/dev/null
"$BUILD_DIR/bench/agentapply/qor-agentapply" "${ENTRIES:-100000}"
