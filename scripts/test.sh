#!/usr/bin/env bash
# Builds, then runs every test suite; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

source scripts/pgcluster.sh

scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600

# The suites that drive a real server, again on PostgreSQL: a throwaway
# cluster, one fresh database per test server.
trap pg_cluster_stop EXIT
pg_cluster_start
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 -L server
pg_cluster_stop

# The console: unit tests, then browser tests in Debian's headless chromium
# against the built server.
need_packages chromium fonts-noto-cjk
(cd web && npx vitest run)
(cd web && QOR_SERVER_BIN="$PWD/../build/qor-server" QOR_SCREENSHOTS="$PWD/../build/screenshots" \
  node --test --test-concurrency=1 e2e/)
