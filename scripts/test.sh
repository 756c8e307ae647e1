#!/usr/bin/env bash
# Builds, then runs every test suite; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600

# The console: unit tests, then browser tests in Debian's headless chromium
# against the built server.
browser_packages=(chromium fonts-noto-cjk)
missing=()
for p in "${browser_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
(cd web && npx vitest run)
(cd web && QOR_SERVER_BIN="$PWD/../build/qor-server" QOR_SCREENSHOTS="$PWD/../build/screenshots" \
  node --test --test-concurrency=1 e2e/)
