#!/usr/bin/env bash
# Installs what the build needs (Debian packages, npm packages) when missing
# and builds Release into build/: build/qor-server (and build/qor).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev libsqlite3-dev nlohmann-json3-dev libyaml-cpp-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev libre2-dev libcrypt-dev libfmt-dev
  libgtest-dev libgmock-dev
  curl procps ccache sqlite3 python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ccache with paths taken relative to the checkout, so that rebuilds in
# another clone of the same sources reuse the compiled objects.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j"$(nproc)"
