#!/usr/bin/env bash
# Builds a release folder that any static web server can publish as the
# update server of `qor update`, `qor reinstall` and install.sh:
#
#   OUTDIR/version.json   version, build, and for each program its url
#                         (relative to the folder) and SHA-256 digest; the
#                         agent's entry stays empty (it ships on its own)
#   OUTDIR/qor-server     the server program
#   OUTDIR/qor            the host tool
#   OUTDIR/install.sh     the installer (scripts/install.sh)
#
# usage: scripts/release.sh OUTDIR [--version V] [--build B] [--url BASE]
#                                  [--build-dir DIR] [--server FILE]
#   --version    version of the programs (default 1.0.0)
#   --build      build identifier (default: the UTC time as YYYYMMDDhhmm)
#   --url        address the folder will be published at; it becomes the
#                default update server of qor and install.sh (default: the
#                tool's built-in default)
#   --build-dir  CMake build folder for the release build (default
#                build-release; never the development build/)
#   --server     package this qor-server program instead of building it.
#                The server carries no version of its own, so a program
#                built from the same sources belongs to any release of them.
#
# The console compiled into a built server is web/dist as scripts/build.sh
# left it.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  sed -n '12,24p' "$0" >&2
  exit 2
}

out=""
version=1.0.0
build=""
url=""
build_dir="$src/build-release"
server=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="${2:?}"; shift 2 ;;
    --build) build="${2:?}"; shift 2 ;;
    --url) url="${2:?}"; shift 2 ;;
    --build-dir) build_dir="${2:?}"; shift 2 ;;
    --server) server="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) [ -z "$out" ] || usage; out="$1"; shift ;;
  esac
done
[ -n "$out" ] || usage
[ -n "$build" ] || build="$(date -u +%Y%m%d%H%M)"
[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,2}$ ]] || { echo "version must be dotted numbers: $version" >&2; exit 2; }
[[ "$build" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "build must be letters, digits, . _ -: $build" >&2; exit 2; }
if [ -n "$server" ] && [ ! -x "$server" ]; then
  echo "not an executable program: $server" >&2
  exit 2
fi

cmake_args=(-S "$src" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
  "-DQOR_VERSION=$version" "-DQOR_BUILD=$build")
[ -z "$url" ] || cmake_args+=("-DQOR_DEFAULT_UPDATE_URL=${url%/}")
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$src"
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
targets=(qor)
[ -n "$server" ] || targets+=(qor-server)

cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"
default_url="$(sed -n 's/^QOR_DEFAULT_UPDATE_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
[ -n "$server" ] || server="$build_dir/qor-server"

mkdir -p "$out"
install -m 0755 "$server" "$out/qor-server"
install -m 0755 "$build_dir/qor" "$out/qor"
sed "s|@QOR_DEFAULT_UPDATE_URL@|$default_url|" "$src/scripts/install.sh" >"$out/install.sh"
chmod 0755 "$out/install.sh"

digest() { sha256sum "$1" | cut -d' ' -f1; }
# Written last, so a folder published while it is written never names a
# program that is not there yet. One component per line: install.sh reads it.
cat >"$out/version.json.tmp" <<EOF
{
  "version": "$version",
  "build": "$build",
  "server": {"url": "/qor-server", "sha256": "$(digest "$out/qor-server")"},
  "client": {"url": "", "sha256": ""},
  "qor": {"url": "/qor", "sha256": "$(digest "$out/qor")"}
}
EOF
mv -f "$out/version.json.tmp" "$out/version.json"
echo "release $version (build $build) in $out"
