#!/usr/bin/env bash
# Builds if needed, creates a local development configuration on first use
# (random token secret, administrator password, printed once, and agent
# enrolment key, shown on the console's agent screen) and starts qor-server
# on 127.0.0.1. An existing configuration is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh

dev=dev
config="$dev/server.yaml"
port="${QOR_PORT:-33022}"
if [ ! -f "$config" ]; then
  mkdir -p "$dev"
  secret=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  enroll_key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  umask 077
  cat >"$config" <<YAML
server:
    host: 127.0.0.1
    port: $port
    mode: release
database:
    path: ./data/qor.db
jwt:
    secret: $secret
    expire_hour: 24
admin:
    username: admin
    password: $password
agent:
    enroll_key: $enroll_key
YAML
  echo "created $config"
  echo "  console:  http://127.0.0.1:$port/admin/"
  echo "  username: admin"
  echo "  password: $password"
  echo "(shown once; it is kept in $config)"
fi

cd "$dev"
exec ../build/qor-server -config server.yaml
