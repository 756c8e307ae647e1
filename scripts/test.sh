#!/usr/bin/env bash
# Builds, then runs every test suite; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600

# The console: unit tests, then browser tests in Debian's headless chromium
# against the built server.
need_packages chromium fonts-noto-cjk
(cd web && npx vitest run)
(cd web && QOR_SERVER_BIN="$PWD/../build/qor-server" QOR_SCREENSHOTS="$PWD/../build/screenshots" \
  node --test --test-concurrency=1 e2e/)
