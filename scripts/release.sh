#!/usr/bin/env bash
# Builds a release folder that any static web server can publish as the
# update server of `qor update`, `qor reinstall` and install.sh:
#
#   OUTDIR/version.json   version, build, and for each program its url
#                         (relative to the folder) and SHA-256 digest
#   OUTDIR/qor-server     the server program
#   OUTDIR/qor-client     the agent program (when the sources build one)
#   OUTDIR/qor            the host tool
#   OUTDIR/install.sh     the installer (scripts/install.sh)
#
# usage: scripts/release.sh OUTDIR [--version V] [--build B] [--url BASE]
#                    [--build-dir DIR] [--server FILE] [--client FILE]
#   --version    version of the programs (default 1.0.0)
#   --build      build identifier (default: the UTC time as YYYYMMDDhhmm)
#   --url        address the folder will be published at; it becomes the
#                default update server of qor and install.sh (default: the
#                tool's built-in default). HTTPS, or plain HTTP to this
#                machine only: what it serves is run as root.
#   --build-dir  CMake build folder for the release build (default
#                build-release; never the development build/)
#   --server, --client
#                package this qor-server (qor-client) program instead of
#                building it. Neither carries a version of its own, so a
#                program built from the same sources belongs to any release
#                of them.
#
# The console compiled into a built server is web/dist as scripts/build.sh
# left it.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  sed -n '13,29p' "$0" >&2
  exit 2
}

out=""
version=1.0.0
build=""
url=""
build_dir="$src/build-release"
server=""
client=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="${2:?}"; shift 2 ;;
    --build) build="${2:?}"; shift 2 ;;
    --url) url="${2:?}"; shift 2 ;;
    --build-dir) build_dir="${2:?}"; shift 2 ;;
    --server) server="${2:?}"; shift 2 ;;
    --client) client="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) [ -z "$out" ] || usage; out="$1"; shift ;;
  esac
done
[ -n "$out" ] || usage
[ -n "$build" ] || build="$(date -u +%Y%m%d%H%M)"
[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,2}$ ]] || { echo "version must be dotted numbers: $version" >&2; exit 2; }
[[ "$build" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "build must be letters, digits, . _ -: $build" >&2; exit 2; }
for program in "$server" "$client"; do
  if [ -n "$program" ] && [ ! -x "$program" ]; then
    echo "not an executable program: $program" >&2
    exit 2
  fi
done
# The published folder's programs run as root wherever they are installed:
# plain HTTP only to this machine (a test or a local mirror).
if [ -n "$url" ]; then
  [[ "$url" =~ ^https://[^/?#[:space:]]+ ]] ||
    [[ "$url" =~ ^http://(localhost|127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}|\[::1\])(:[0-9]+)?(/|$) ]] || {
    echo "--url must be https:// (plain http:// only to this machine): $url" >&2
    exit 2
  }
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
# The agent is built when the sources have it.
if [ -z "$client" ] && cmake --build "$build_dir" --target help | grep -E '^(\.\.\. )?qor-client(:|$)' >/dev/null; then
  targets+=(qor-client)
  client="$build_dir/qor-client"
fi
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"
default_url="$(sed -n 's/^QOR_DEFAULT_UPDATE_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
[ -n "$server" ] || server="$build_dir/qor-server"

mkdir -p "$out"
install -m 0755 "$server" "$out/qor-server"
client_entry='{"url": "", "sha256": ""}'
if [ -n "$client" ]; then
  install -m 0755 "$client" "$out/qor-client"
  client_entry="{\"url\": \"/qor-client\", \"sha256\": \"$(sha256sum "$out/qor-client" | cut -d' ' -f1)\"}"
else
  echo "warning: no qor-client in this release (the sources build none; --client FILE packages one)" >&2
fi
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
  "client": $client_entry,
  "qor": {"url": "/qor", "sha256": "$(digest "$out/qor")"}
}
EOF
mv -f "$out/version.json.tmp" "$out/version.json"
echo "release $version (build $build) in $out"
