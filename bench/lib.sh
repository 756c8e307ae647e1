# Helpers shared by the benchmark scripts; sourced, not run. A script starts
#   set -euo pipefail
#   source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
#   BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
#   bench_build TARGET...
#   bench_tmp
# and then starts what it measures with start_qor_server or start_nginx (or
# its own processes, registered with bench_track), which end with it.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# need_packages: the tools only benchmarks use (wrk, nginx), which a plain
# build does not install.
source "$ROOT/scripts/packages.sh"

# Configures BUILD_DIR as a Release build (compiled through ccache) and builds
# the targets given; only failures are shown.
bench_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target "$@" >/dev/null
}

# Makes the temporary folder TMP (readable by nginx's workers) and arms the
# exit trap: the processes registered with bench_track are stopped, the last
# started first, then the script's own bench_cleanup runs when it defines
# one, and TMP is removed.
BENCH_PIDS=()
bench_tmp() {
  TMP=$(mktemp -d)
  chmod 755 "$TMP"
  trap bench_exit EXIT
}
bench_track() { BENCH_PIDS+=("$@"); }
bench_exit() {
  set +e
  local i
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${BENCH_PIDS[i]}" 2>/dev/null
    wait "${BENCH_PIDS[i]}" 2>/dev/null
  done
  declare -F bench_cleanup >/dev/null && bench_cleanup
  rm -rf "$TMP"
}

# Stops the registered process $1 now (and forgets it).
bench_stop() {
  local kept=() pid
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null || true
  for pid in "${BENCH_PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  BENCH_PIDS=("${kept[@]}")
}

# Raises the open-files limit for benchmarks with thousands of connections.
raise_open_files() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

# $1 / $2 with two decimals, "-" when $2 is 0 or empty.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f\n", a / b }'; }

# Waits up to 10 s for something to listen on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listening on port $1" >&2
  return 1
}

# Writes a qor-server configuration: $1 the file, $2 the port, $3 the
# database path (empty: the default beside the working directory). The
# administrator is admin / bench-pass.
write_server_yaml() {
  {
    printf 'server:\n  host: 127.0.0.1\n  port: %s\n  mode: release\n' "$2"
    [ -n "${3:-}" ] && printf 'database:\n  path: %s\n' "$3"
    printf 'jwt:\n  secret: bench-secret\n  expire_hour: 24\nadmin:\n  username: admin\n  password: bench-pass\n'
  } >"$1"
}

# Starts qor-server (SERVER_BIN, else the build's) on TMP/server.yaml in TMP,
# in UTC, and waits for port $1; sets SERVER_PID. Its standard error goes to
# TMP/server.err.
start_qor_server() {
  (cd "$TMP" && TZ=UTC exec "${SERVER_BIN:-$BUILD_DIR/qor-server}" -config "$TMP/server.yaml" \
    >/dev/null 2>"$TMP/server.err") &
  SERVER_PID=$!
  bench_track "$SERVER_PID"
  wait_port "$1"
}

# Starts nginx with its own prefix $1 on 127.0.0.1:$2 serving the folder $3,
# with $4 added to its server block and NGINX_WORKERS worker processes
# (default one per core), and waits for it; sets NGINX_PID (registered with
# bench_track). The system's nginx instance and configuration are never
# touched.
start_nginx() {
  local prefix=$1 port=$2 root=$3 extra=${4:-}
  mkdir -p "$prefix/logs"
  cat >"$prefix/nginx.conf" <<EOF
worker_processes ${NGINX_WORKERS:-auto};
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log;
user root;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  types { application/json json; }
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    root $root;
    $extra
  }
}
EOF
  nginx -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" -g "daemon off;" \
    >"$prefix/logs/stdout.log" 2>&1 &
  NGINX_PID=$!
  bench_track "$NGINX_PID"
  wait_port "$port"
}
