#!/usr/bin/env bash
# Policy-fetch benchmark: a real qor-server holding 200 rules and 10,000
# block-list entries answers GET /api/client/rules on 256 keep-alive
# connections (wrk), gzip-coded and plain; nginx serves the identical answer
# bytes as static files (the gzip variant through gzip_static) in the same
# run. A third variant, "own", spreads the fetches over AGENTS agents that
# each hold a rule of their own (past 256 of them their documents are built
# and compressed per request), against nginx serving each agent's bytes.
# Printed for each: throughput and p50/p99 latency, the ratios qor/nginx and
# the goals (gzip throughput at least 0.9x nginx's, plain p99 at most twice
# nginx's).
#
# Every answer is checked: a wrong status or an answer of another length
# than the agent's document (a failure envelope) counts as bad, and any bad
# answer makes the script exit non-zero, whatever the figures.
#
# Environment: BUILD_DIR, PORT, NGINX_PORT, CONNS, DURATION, AGENTS,
# VARIANTS (any of gzip, plain, own; all by default); SERVER_BIN, a
# qor-server program to run in place of the build's; BASELINE_BIN, an
# earlier build's qor-server, run on a copy of the same database and
# measured interleaved with this one, for the goals "not lower than before".
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need_packages wrk nginx-light
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PORT=${PORT:-18095}
NGINX_PORT=${NGINX_PORT:-18096}
CONNS=${CONNS:-256}
DURATION=${DURATION:-10s}
AGENTS=${AGENTS:-1000}
VARIANTS=${VARIANTS:-gzip plain own}
BASELINE_BIN=${BASELINE_BIN:-}
BASE_PORT=$((PORT + 2))

raise_open_files
bench_build qor-server qor-agentsim
bench_tmp

write_server_yaml "$TMP/server.yaml" "$PORT" "$TMP/data/qor.db"
# In UTC, so that the times written below are in the server's stored form.
start_qor_server "$PORT"

# The policy, written before the first fetch builds the document: 200 rules
# (40 of them for other agents) and 10,000 entries, a fifth of them expiring
# tomorrow.
sqlite3 "$TMP/data/qor.db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO rules (name, type, pattern, action, priority, enabled, global, client_id, description, created_at, updated_at)
SELECT 'rule-' || i, CASE i % 3 WHEN 0 THEN 'ua_block' WHEN 1 THEN 'port_deny' ELSE 'geo_block' END,
       CASE i % 3 WHEN 0 THEN 'BadBot-' || i WHEN 1 THEN CAST(1000 + i AS TEXT) ELSE 'CN:广东' END,
       'drop', 100 + i % 7, 1, CASE WHEN i % 5 = 0 THEN 0 ELSE 1 END,
       CASE WHEN i % 5 = 0 THEN 'other-' || i ELSE '' END, 'benchmark rule',
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'), strftime('%Y-%m-%d %H:%M:%S+00:00', 'now')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO blocked_ips (ip, reason, auto_block, expire_at, created_at)
SELECT '198.18.' || (i / 256) || '.' || (i % 256), CASE WHEN i % 5 = 0 THEN '自动封禁: 超过频率阈值' ELSE 'manual' END,
       i % 5 = 0, CASE WHEN i % 5 = 0 THEN strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '+1 day') END,
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now')
FROM n;
SQL
"$BUILD_DIR/tools/agentsim/qor-agentsim" --port "$PORT" --agents "$AGENTS" --prefix bench --register-only >/dev/null
HDR=(-H 'X-Client-ID: bench-0' -H 'X-Client-Token: tok-bench-0')
# A rule of its own for each agent but bench-0, so that their documents
# differ from each other.
sqlite3 "$TMP/data/qor.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $AGENTS - 1)
INSERT INTO rules (name, type, pattern, action, priority, enabled, global, client_id, description, created_at, updated_at)
SELECT 'own-' || i, 'port_deny', CAST(20000 + i AS TEXT), 'drop', 50, 1, 0, 'bench-' || i, 'agent rule',
       strftime('%Y-%m-%d %H:%M:%S+00:00', 'now'), strftime('%Y-%m-%d %H:%M:%S+00:00', 'now')
FROM n;
SQL
# The server reads the policy from its database on change only: restart it
# so that the rules written beside it count.
bench_stop "$SERVER_PID"
if [ -n "$BASELINE_BIN" ]; then
  cp -r "$TMP/data" "$TMP/base-data"
  write_server_yaml "$TMP/base.yaml" "$BASE_PORT" "$TMP/base-data/qor.db"
  (cd "$TMP" && TZ=UTC exec "$BASELINE_BIN" -config "$TMP/base.yaml" >/dev/null 2>"$TMP/base.err") &
  bench_track $!
  wait_port "$BASE_PORT"
fi
start_qor_server "$PORT"

mkdir -p "$TMP/www"
curl -s "${HDR[@]}" "http://127.0.0.1:$PORT/api/client/rules" -o "$TMP/www/policy.json"
curl -s "${HDR[@]}" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$PORT/api/client/rules" -o "$TMP/www/policy.json.gz"
python3 - "$TMP/www/policy.json" "$TMP/www/policy.json.gz" <<'PY'
import gzip, json, sys
plain = open(sys.argv[1], "rb").read()
assert gzip.decompress(open(sys.argv[2], "rb").read()) == plain, "gzip answer differs"
d = json.loads(plain)["data"]
print(f"document: {len(plain)} bytes, gzip {len(open(sys.argv[2], 'rb').read())} bytes; "
      f"{len(d['rules'])} rules for this agent, {len(d['blocked_ips'])} entries")
PY
# Each agent's own document, plain and gzip-coded, for nginx; its length is
# what every answer to that agent must have.
mkdir -p "$TMP/www/own"
for ((i = 0; i < AGENTS; i++)); do
  h=(-H "X-Client-ID: bench-$i" -H "X-Client-Token: tok-bench-$i")
  curl -s "${h[@]}" "http://127.0.0.1:$PORT/api/client/rules" -o "$TMP/www/own/bench-$i.json"
  curl -s "${h[@]}" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$PORT/api/client/rules" \
    -o "$TMP/www/own/bench-$i.json.gz"
done
# The earlier build may compress differently: its lengths count as valid
# for its answers too.
if [ -n "$BASELINE_BIN" ]; then
  mkdir -p "$TMP/base-own"
  for ((i = 0; i < AGENTS; i++)); do
    curl -s -H "X-Client-ID: bench-$i" -H "X-Client-Token: tok-bench-$i" -H 'Accept-Encoding: gzip' \
      "http://127.0.0.1:$BASE_PORT/api/client/rules" -o "$TMP/base-own/bench-$i.json.gz"
  done
fi
python3 - "$TMP/www/own" "$AGENTS" <<'PY'
import gzip, json, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    plain = open(f"{d}/bench-{i}.json", "rb").read()
    assert json.loads(plain)["code"] == 0, f"bench-{i}: {plain[:200]!r}"
    assert gzip.decompress(open(f"{d}/bench-{i}.json.gz", "rb").read()) == plain, f"bench-{i}: gzip differs"
print(f"{n} agents' own documents fetched and checked")
PY
chmod -R a+rX "$TMP/www"

start_nginx "$TMP/nginx" "$NGINX_PORT" "$TMP/www" \
  "location = /api/client/rules { gzip_static on; gzip_vary on; try_files /own/\$http_x_client_id.json =404; }"

# The wrk script: with $1 > 1, requests rotate over the first $1 agents at
# random; every answer must have status 200 and the length of one of their
# documents (plain or gzip as $2 says): a failure envelope is far shorter.
# wrk prints the count of other answers as "BAD n".
write_wrk_script() {
  local n=$1 coding=$2 i
  {
    echo "local valid = {}"
    for ((i = 0; i < n; i++)); do
      if [ "$coding" = gzip ]; then
        stat -c %s "$TMP/www/own/bench-$i.json.gz"
        [ -z "$BASELINE_BIN" ] || stat -c %s "$TMP/base-own/bench-$i.json.gz"
      else
        stat -c %s "$TMP/www/own/bench-$i.json"
      fi
    done | sort -u | sed 's/.*/valid[&] = true/'
    if ((n > 1)); then
      cat <<LUA
local coding = "$coding"
function init(args) math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16)) end
function request()
  local i = math.random($n) - 1
  local h = { ["X-Client-ID"] = "bench-" .. i, ["X-Client-Token"] = "tok-bench-" .. i }
  if coding == "gzip" then h["Accept-Encoding"] = "gzip" end
  return wrk.format("GET", "/api/client/rules", h)
end
LUA
    fi
    cat <<'LUA'
local threads = {}
bad = 0
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body)
  if status ~= 200 or not valid[#body] then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("BAD %d\n", total))
end
LUA
  } >"$TMP/check.lua"
}

# One wrk run against port $1 with the check script; prints "req/s p50-ms
# p99-ms bad" and shows wrk's own summary lines on standard error.
wrk_run() {
  local port=$1
  shift
  wrk -t2 -c"$CONNS" -d"$DURATION" --latency -s "$TMP/check.lua" "$@" "http://127.0.0.1:$port/api/client/rules" \
    >"$TMP/wrk.out"
  grep -E "Transfer/sec|Socket errors|Non-2xx|BAD" "$TMP/wrk.out" | sed 's/^/    /' >&2
  awk 'function ms(v) {
         if (v ~ /us$/) return v * 0.001; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000;
         if (v ~ /s$/) return v * 1000; return v }
       /Requests\/sec/ { r = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
       /^BAD / { bad = $2 }
       END { printf "%.0f %.2f %.2f %d\n", r, p50, p99, (bad == "" ? -1 : bad) }' "$TMP/wrk.out"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

summary=()
bad_total=0
for variant in $VARIANTS; do
  hdr=("${HDR[@]}")
  agents=1
  coding=plain
  case $variant in
    gzip) hdr+=(-H 'Accept-Encoding: gzip') coding=gzip ;;
    own) hdr=(-H 'Accept-Encoding: gzip') agents=$AGENTS coding=gzip ;;
  esac
  write_wrk_script "$agents" "$coding"
  echo
  echo "== $variant answer ($agents agent(s), $coding): wrk -t2 -c$CONNS -d$DURATION (load average $(load)) =="
  printf '  %-22s %9s %11s %11s %6s\n' "" "req/s" "p50" "p99" "bad"
  # This build, the earlier one and nginx take turns, so that a change of
  # the machine's load falls on all of them alike.
  read -r q q50 q99 qbad < <(wrk_run "$PORT" "${hdr[@]}")
  printf '  %-22s %9s %9sms %9sms %6s\n' "qor-server" "$q" "$q50" "$q99" "$qbad"
  if [ -n "$BASELINE_BIN" ]; then
    read -r b b50 b99 bbad < <(wrk_run "$BASE_PORT" "${hdr[@]}")
    printf '  %-22s %9s %9sms %9sms %6s\n' "qor-server (earlier)" "$b" "$b50" "$b99" "$bbad"
    [ "$bbad" = 0 ] || bad_total=$((bad_total + 1))
  fi
  read -r n n50 n99 nbad < <(wrk_run "$NGINX_PORT" "${hdr[@]}")
  printf '  %-22s %9s %9sms %9sms %6s\n' "nginx (static file)" "$n" "$n50" "$n99" "$nbad"
  [ "$qbad" = 0 ] && [ "$nbad" = 0 ] || bad_total=$((bad_total + 1))
  case $variant in
    gzip) line=$(printf 'gzip:  throughput qor/nginx %s (goal >= 0.90), p99 %.0f ms vs %.0f ms' \
      "$(ratio "$q" "$n")" "$q99" "$n99") ;;
    plain) line=$(printf 'plain: throughput qor/nginx %s, p99 %.0f ms vs %.0f ms, ratio %s (goal <= 2.00)' \
      "$(ratio "$q" "$n")" "$q99" "$n99" "$(ratio "$q99" "$n99")") ;;
    own) line=$(printf 'own:   %d agents with rules of their own, gzip throughput qor/nginx %s, p99 %.0f ms vs %.0f ms' \
      "$AGENTS" "$(ratio "$q" "$n")" "$q99" "$n99") ;;
  esac
  [ -n "$BASELINE_BIN" ] && line+="; this build / earlier $(ratio "$q" "$b") (goal >= 1.00 within noise)"
  summary+=("$line")
done
echo
echo "== summary (load average $(load)) =="
printf '  %s\n' "${summary[@]}"
if ((bad_total > 0)); then
  echo "  FAILED: some answers were not the agent's document (see \"bad\" above); the figures mean nothing" >&2
  exit 1
fi
