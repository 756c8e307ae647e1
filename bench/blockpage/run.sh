#!/usr/bin/env bash
# The agent's block page server against Debian's nginx answering the same
# bytes with `return 403`, each on loopback, measured with wrk in
# interleaved rounds. nginx runs twice: with one worker per core (nginx as
# installed, as the block page server runs one thread per core) and with one
# worker (the cost of a single thread). Prints requests/s and requests per
# CPU second of each, and the ratios.
#
# Environment: BUILD_DIR (default build), PORT, NGINX_PORT, NGINX1_PORT,
# ROUNDS, WRK_THREADS, WRK_CONNS, WRK_DURATION; SERVE_BIN, a
# qor_blockpage_serve program to run in place of the build's (to compare two
# builds).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need_packages wrk nginx
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
PORT=${PORT:-18190}
NGINX_PORT=${NGINX_PORT:-18191}
NGINX1_PORT=${NGINX1_PORT:-18192}
ROUNDS=${ROUNDS:-5}
WRK_THREADS=${WRK_THREADS:-1}
WRK_CONNS=${WRK_CONNS:-64}
WRK_DURATION=${WRK_DURATION:-4s}

[ -n "${SERVE_BIN:-}" ] || bench_build qor_blockpage_serve
SERVE_BIN=${SERVE_BIN:-$BUILD_DIR/bench/blockpage/qor_blockpage_serve}
bench_tmp

# The page agents show by default, taken from the server's sources, and the
# nginx lines that answer it.
python3 - "$ROOT/server/models/models.cpp" "$TMP/page.html" "$TMP/return.conf" <<'PY'
import ast, re, sys
src = open(sys.argv[1], encoding="utf-8").read()
body = re.search(r"kDefaultBlockPageHTML =\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+);", src).group(1)
page = "".join(ast.literal_eval(s) for s in re.findall(r"\"(?:[^\"\\]|\\.)*\"", body))
assert "$" not in page
open(sys.argv[2], "w", encoding="utf-8").write(page)
quoted = page.replace("\\", "\\\\").replace('"', '\\"')
open(sys.argv[3], "w", encoding="utf-8").write(
    'default_type "text/html; charset=utf-8";\nlocation / { return 403 "%s"; }\n' % quoted)
PY

"$SERVE_BIN" "$PORT" "$TMP/page.html" &
QOR_PID=$!
bench_track "$QOR_PID"
wait_port "$PORT"
NGINX_WORKERS=1 start_nginx "$TMP/nginx1" "$NGINX1_PORT" "$TMP" "include $TMP/return.conf;"
NGINX1_PID=$NGINX_PID
start_nginx "$TMP/nginx" "$NGINX_PORT" "$TMP" "include $TMP/return.conf;"

# The same bytes from each (heads aside).
for port in "$PORT" "$NGINX1_PORT" "$NGINX_PORT"; do
  curl -s -o "$TMP/body.$port" -w "port $port: %{http_code} %{content_type} %{size_download} bytes\n" \
    "http://127.0.0.1:$port/"
  cmp -s "$TMP/body.$port" "$TMP/page.html" || { echo "port $port does not serve the page" >&2; exit 1; }
done

# CPU time (clock ticks) of a process and its children: the block page
# server alone, nginx's master and workers.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Runs wrk against port $1 of the server $2; prints requests/s and requests
# per CPU second of the server. The second is steady on a busy machine, where
# the first swings with what else runs.
measure() {
  local before after
  before=$(cpu_ticks "$2")
  wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$WRK_DURATION" "http://127.0.0.1:$1/" >"$TMP/wrk.out"
  after=$(cpu_ticks "$2")
  if grep -q "Socket errors" "$TMP/wrk.out"; then grep "Socket errors" "$TMP/wrk.out" | sed 's/^/    /' >&2; fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { rps = $2 }
    END { printf "%.0f %.0f\n", rps, (ticks > 0 ? n / (ticks / hz) : 0) }' "$TMP/wrk.out"
}

echo "wrk -t$WRK_THREADS -c$WRK_CONNS -d$WRK_DURATION, $ROUNDS interleaved rounds; requests/s (requests per CPU second)"
: >"$TMP/results"
for round in $(seq "$ROUNDS"); do
  read -r q qc < <(measure "$PORT" "$QOR_PID")
  read -r n1 n1c < <(measure "$NGINX1_PORT" "$NGINX1_PID")
  read -r n nc < <(measure "$NGINX_PORT" "$NGINX_PID")
  echo "$q $qc $n1 $n1c $n $nc" >>"$TMP/results"
  printf '  round %s: block page %s (%s), nginx 1 worker %s (%s), nginx %s workers %s (%s)\n' \
    "$round" "$q" "$qc" "$n1" "$n1c" "$(nproc)" "$n" "$nc"
done
read -r q qc n1 n1c n nc < <(awk '{ for (i = 1; i <= 6; i++) s[i] += $i }
  END { for (i = 1; i <= 6; i++) printf "%.0f ", s[i] / NR; print "" }' "$TMP/results")
echo "mean requests/s: block page $q, nginx 1 worker $n1, nginx per core $n"
echo "mean requests per CPU second: block page $qc, nginx 1 worker $n1c, nginx per core $nc"
echo "ratio block page / nginx per core: $(ratio "$q" "$n") requests/s, $(ratio "$qc" "$nc") per CPU second (goal: at least 0.80)"
echo "ratio block page / nginx 1 worker: $(ratio "$q" "$n1") requests/s, $(ratio "$qc" "$n1c") per CPU second"
