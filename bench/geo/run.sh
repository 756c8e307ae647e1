#!/usr/bin/env bash
# Geo database lookups per second against libmaxminddb's bare tree search on
# the same addresses, and the time to list a region's networks, on a
# generated city database. Environment: BUILD_DIR (default build), NETWORKS,
# LOOKUPS.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
bench_build qor_geo_bench
"$BUILD_DIR/bench/geo/qor_geo_bench" "${NETWORKS:-300000}" "${LOOKUPS:-2000000}"
