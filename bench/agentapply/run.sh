#!/usr/bin/env bash
# The agent's apply benchmark: 100,000 block-list entries enforced with
# ipset and iptables in a private network namespace (root), beside
# `ipset restore` of the same entries alone. Environment: BUILD_DIR,
# ENTRIES (default 100000).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
bench_build qor-agentapply
"$BUILD_DIR/bench/agentapply/qor-agentapply" "${ENTRIES:-100000}"
