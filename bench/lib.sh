# Helpers shared by the benchmark scripts; sourced, not run.

# need_packages: the tools only benchmarks use (wrk, nginx), which a plain
# build does not install.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/packages.sh"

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

# Starts nginx with its own prefix $1 on 127.0.0.1:$2 serving the folder $3,
# with $4 added to its server block and NGINX_WORKERS worker processes
# (default one per core), and waits for it; sets NGINX_PID. The system's
# nginx instance and configuration are never touched.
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
  wait_port "$port"
}
