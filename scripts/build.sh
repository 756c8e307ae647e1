#!/usr/bin/env bash
# Installs what the build needs (Debian packages, npm packages) when missing
# and builds Release into build/: build/qor-server, build/qor and build/qor-client.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev libsqlite3-dev nlohmann-json3-dev libyaml-cpp-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev libre2-dev libcrypt-dev libfmt-dev
  libgtest-dev libgmock-dev libpq-dev
  curl procps ccache sqlite3 python3
  # the agent: its libraries, and the tools its tests drive in private
  # network namespaces
  libmaxminddb-dev libnetfilter-log-dev libnetfilter-conntrack-dev
  iptables ipset nginx iproute2 conntrack mmdb-bin
)

need_packages "${packages[@]}"

# Node.js and npm build the console; Debian's packages serve where the
# machine has none of its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  need_packages nodejs npm
fi

# The console: npm ci when the lock file changed, the Vite build when any of
# its sources did. The stamps remember what the last run built from.
web_hash() {
  (cd web && find index.html package.json package-lock.json tsconfig.json vite.config.ts src -type f -print0 |
    sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}
mkdir -p build
lock_hash=$(sha256sum web/package-lock.json | cut -d' ' -f1)
if [ ! -d web/node_modules ] || [ "$(cat build/web-npm.stamp 2>/dev/null)" != "$lock_hash" ]; then
  (cd web && npm ci --no-audit --no-fund)
  echo "$lock_hash" >build/web-npm.stamp
fi
src_hash=$(web_hash)
if [ ! -f web/dist/index.html ] || [ "$(cat build/web.stamp 2>/dev/null)" != "$src_hash" ]; then
  (cd web && npm run --silent build)
  echo "$src_hash" >build/web.stamp
fi

# ccache with paths taken relative to the checkout, so that rebuilds in
# another clone of the same sources reuse the compiled objects.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j"$(nproc)"
