# A throwaway PostgreSQL cluster for the tests and benchmarks; sourced, not
# run. pg_cluster_start makes one from Debian's postgresql package in a
# temporary folder (run as the postgres user when started as root), listening
# only on 127.0.0.1 at a free port, and exports QOR_TEST_PG, a connection
# string for it; pg_cluster_stop stops it and removes the folder. Durability
# is traded for speed: the cluster holds nothing worth keeping.

pg_cluster_start() {
  need_packages postgresql
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  PG_CLUSTER_DIR=$(mktemp -d /tmp/qor-pg.XXXXXX)
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$PG_CLUSTER_DIR"
    as=(runuser -u postgres --)
  fi
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "${as[@]}" "$bin/initdb" -D "$PG_CLUSTER_DIR/data" -U postgres -A trust -E UTF8 --locale=C --no-sync >/dev/null
  "${as[@]}" "$bin/pg_ctl" -D "$PG_CLUSTER_DIR/data" -l "$PG_CLUSTER_DIR/log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $PG_CLUSTER_DIR -c max_connections=1000 -c shared_buffers=128MB \
        -c fsync=off -c synchronous_commit=off -c full_page_writes=off" start >/dev/null
  export QOR_TEST_PG="host=127.0.0.1 port=$port user=postgres dbname=postgres"
}

pg_cluster_stop() {
  [ -n "${PG_CLUSTER_DIR:-}" ] || return 0
  local bin as=()
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  [ "$(id -u)" -eq 0 ] && as=(runuser -u postgres --)
  "${as[@]}" "$bin/pg_ctl" -D "$PG_CLUSTER_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$PG_CLUSTER_DIR"
  unset PG_CLUSTER_DIR QOR_TEST_PG
}
