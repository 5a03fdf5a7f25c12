#!/usr/bin/env bash
# Requests per second and latency of quillbeckd on loopback, measured with
# wrk, against nginx serving a static JSON file of the same size in the same
# run: GET /api/version (no token), GET /api/me and GET /api/channels (with
# an admin token) with 100 channels, and GET /api/channels with 10,000
# channels (about 890 KB) on a second server; for that server also the time
# of the first answer after its start. Beside rate and latencies, the
# processor time each server spends per request.
#
# Each route is measured in alternated pairs (quillbeckd and nginx one after
# the other, the side that goes first changing from pair to pair, so that
# both see the same load); every pair is printed with the load average before
# it, and then per route the medians over the pairs, the ratios as the median
# of the pairs' ratios.
#
# Then whole-file builds: 16 concurrent uploads of 16 MiB files into one
# build on a freshly started server (every upload must succeed; the server's
# peak resident memory must stay below 512 MiB), and the download of a 1 GiB
# file of a build with curl against nginx serving the same file, in as many
# alternated pairs, as the median of the pairs' ratios (target: at least 0.8
# of nginx's throughput).
#
# The uploads and the download are judged (bench/lib/goals.sh): the bench
# ends with exit code 1 when one misses, and when a measured route does not
# answer 200.
#
# Environment: QB_BUILD_DIR (default build), BENCH_SECONDS (default 10),
# BENCH_CONNECTIONS (default 64), BENCH_THREADS (wrk threads, default 4),
# BENCH_ROUNDS (pairs per route and of downloads, default 3, at least 3),
# BENCH_REQUESTS_ONLY (1: only the requests, not the whole-file builds),
# BENCH_BIG_MIB (size of the downloaded file, default 1024), BENCH_MANY_CHANNELS
# (channels of the second server, default 10000).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=$BUILD_DIR/server/quillbeckd
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
WRK_THREADS=${BENCH_THREADS:-4}
ROUNDS=${BENCH_ROUNDS:-3}
if ! [[ "$ROUNDS" =~ ^[0-9]+$ ]] || [ "$ROUNDS" -lt 3 ]; then
  echo "server bench: BENCH_ROUNDS must be a whole number of at least 3" >&2
  exit 2
fi

for tool in wrk nginx curl python3 cmp; do
  command -v "$tool" >/dev/null || { echo "server bench: $tool is missing" >&2; exit 1; }
done
[ -x "$SERVER_BIN" ] || { echo "server bench: $SERVER_BIN is not built" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qb-server-bench.XXXXXX)
chmod 755 "$WORK"  # nginx's workers may run as another user
SERVER_PID=
MANY_PID=
NGINX_PID=
cleanup() {
  stop_pid "$SERVER_PID"
  stop_pid "$MANY_PID"
  stop_pid "$NGINX_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib/ports.sh
. bench/lib/stats.sh
. bench/lib/goals.sh
goals_start "$WORK"

# make_data <folder> <channels>: a data directory with one admin, its token
# (printed) and that many channels.
make_data() {
  local data=$1 count=$2 token
  "$SERVER_BIN" user create bench --role admin --data-dir "$data" >/dev/null
  token=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$data" | tail -n 1 | tr -d ' ')
  mkdir -p "$data/channels"
  python3 - "$data/channels" "$count" <<'PY'
import sys
folder, count = sys.argv[1], int(sys.argv[2])
width = len(str(count))
for i in range(1, count + 1):
    with open(f"{folder}/channel-{i:0{width}d}.json", "w") as f:
        f.write('{\n\t"build" : "",\n\t"created_at" : "2025-01-01T00:00:00Z",\n'
                '\t"engine" : "wendle",\n\t"schema_version" : 1\n}\n')
PY
  echo "$token"
}

# The data directories: 100 channels, and many on the second server.
DATA=$WORK/data
TOKEN=$(make_data "$DATA" 100)
MANY=${BENCH_MANY_CHANNELS:-10000}
DATA_MANY=$WORK/data-many
TOKEN_MANY=$(make_data "$DATA_MANY" "$MANY")

sleep 2  # let the documents settle: files younger than a second are always read anew

SERVER_PORT=$(free_port)
"$SERVER_BIN" --bind 127.0.0.1 --port "$SERVER_PORT" --data-dir "$DATA" >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
wait_port "$SERVER_PORT" server

# The second server: as soon as it listens, as many clients as wrk opens ask
# for the channel list at once; the slowest of their first answers counts.
MANY_PORT=$(free_port)
"$SERVER_BIN" --bind 127.0.0.1 --port "$MANY_PORT" --data-dir "$DATA_MANY" >"$WORK/many.out" 2>&1 &
MANY_PID=$!
wait_port "$MANY_PORT" server
FIRST_ANSWER=$(
  for _ in $(seq 1 "$CONNECTIONS"); do
    printf 'url = "http://127.0.0.1:%s/api/channels"\noutput = "/dev/null"\n' "$MANY_PORT"
  done | curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max "$CONNECTIONS" \
    -H "Authorization: Bearer $TOKEN_MANY" -w '%{http_code} %{time_total}\n' -K - |
    python3 -c '
import sys
rows = [line.split() for line in sys.stdin if line.strip()]
codes = sorted({r[0] for r in rows})
print(",".join(codes) or "none", len(rows), max((float(r[1]) for r in rows), default=float("nan")))')

# Every measured route: a label, the server's port, the path, the token
# ("-" for none) and the file that nginx serves in its stead, of the same size.
ROWS=(
  "/api/version|$SERVER_PORT|/api/version|-|version.json"
  "/api/me|$SERVER_PORT|/api/me|$TOKEN|me.json"
  "/api/channels|$SERVER_PORT|/api/channels|$TOKEN|channels.json"
  "channels ($MANY)|$MANY_PORT|/api/channels|$TOKEN_MANY|channels-many.json"
)
mkdir -p "$WORK/www" "$WORK/nginx"
declare -A STATUS
for row in "${ROWS[@]}"; do
  IFS='|' read -r label port route token name <<<"$row"
  auth=()
  [ "$token" != - ] && auth=(-H "Authorization: Bearer $token")
  STATUS[$label]=$(curl -s -o "$WORK/www/$name" -w '%{http_code}' "${auth[@]}" \
    "http://127.0.0.1:$port$route")
  # A rate of refusals is no figure.
  if [ "${STATUS[$label]}" != 200 ]; then
    echo "server bench: $route answered ${STATUS[$label]}: $(head -c 300 "$WORK/www/$name")" >&2
    exit 1
  fi
done
chmod -R a+rX "$WORK/www"

NGINX_PORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $(nproc);
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    default_type application/json;
  }
}
EOF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/start.err" &
NGINX_PID=$!
wait_port "$NGINX_PORT" server

# The processor time (user and system, in clock ticks) that the processes
# have used so far, each with all its threads.
TICKS_PER_SECOND=$(getconf CLK_TCK)
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# nginx's workers: they serve, the master does not.
nginx_workers() { pgrep -P "$NGINX_PID" | tr '\n' ' '; }

# One wrk run against a server whose processes are given; prints "rps p50
# p90 p99 failed non2xx cpu" with latencies in ms and cpu the processor time
# the server spent per request, in microseconds: unlike the rate and the
# latencies it hardly depends on what else the machine does.
measure() {
  local url=$1 token=$2 out before after
  shift 2
  local auth=()
  [ -n "$token" ] && auth=(-H "Authorization: Bearer $token")
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "${auth[@]}" "$url")
  after=$(cpu_ticks "$@")
  python3 - "$out" "$((after - before))" "$TICKS_PER_SECOND" <<'PY'
import re, sys
text = sys.argv[1]
ticks, per_second = int(sys.argv[2]), int(sys.argv[3])
def ms(label):
    m = re.search(r"^\s*%s\s+([\d.]+)(us|ms|s)\s*$" % re.escape(label), text, re.M)
    if not m:
        return float("nan")
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
failed = sum(int(x) for x in errors.groups()) if errors else 0
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
done = re.search(r"(\d+) requests in", text)
cpu = ticks / per_second * 1e6 / int(done.group(1)) if done and int(done.group(1)) else float("nan")
print(f"{rps:.0f} {ms('50%'):.3f} {ms('90%'):.3f} {ms('99%'):.3f} {failed} "
      f"{int(non2xx.group(1)) if non2xx else 0} {cpu:.1f}")
PY
}

echo "quillbeckd against nginx (static file of the same size), wrk -t$WRK_THREADS" \
  "-c$CONNECTIONS -d${SECONDS_PER_RUN}s, $ROUNDS alternated pairs per route, $(nproc) cores," \
  "load average $(load_average)"
row_format='%-16s %4s %-6s %-8s %10s %8s %8s %8s %7s %7s %7s   %10s %8s %8s %7s   %5s %9s %9s  %s\n'
# shellcheck disable=SC2059  # the format is ours
printf "$row_format" route pair status bytes "req/s" "p50 ms" "p90 ms" "p99 ms" failed non2xx \
  "cpu us" "nginx r/s" "p50 ms" "p99 ms" "cpu us" "ratio" "p99 ratio" "cpu ratio" "load before"
# Per route, the figures of every pair: "server rps p50 p99 cpu | nginx rps p50 p99 cpu | ratios".
declare -A PAIRS
for round in $(seq 1 "$ROUNDS"); do
for row in "${ROWS[@]}"; do
  IFS='|' read -r label port route token name <<<"$row"
  [ "$token" = - ] && token=
  server_pid=$SERVER_PID
  [ "$port" = "$MANY_PORT" ] && server_pid=$MANY_PID
  load=$(load_average)
  measure_server() {
    read -r s_rps s_p50 s_p90 s_p99 s_failed s_non2xx s_cpu < <(
      measure "http://127.0.0.1:$port$route" "$token" "$server_pid")
  }
  measure_nginx() {
    # shellcheck disable=SC2046  # one argument per worker
    read -r n_rps n_p50 _ n_p99 _ _ n_cpu < <(
      measure "http://127.0.0.1:$NGINX_PORT/$name" "" $(nginx_workers))
  }
  if [ $((round % 2)) = 1 ]; then measure_server; measure_nginx; else measure_nginx; measure_server; fi
  ratio=$(python3 -c "print(f'{$s_rps / $n_rps:.2f}')")
  p99_ratio=$(python3 -c "print(f'{$s_p99 / $n_p99:.2f}')")
  cpu_ratio=$(python3 -c "print(f'{$s_cpu / $n_cpu:.2f}')")
  PAIRS[$label]+="$s_rps $s_p50 $s_p90 $s_p99 $s_cpu $n_rps $n_p50 $n_p99 $n_cpu $ratio $p99_ratio $cpu_ratio;"
  # shellcheck disable=SC2059
  printf "$row_format" \
    "$label" "$round" "${STATUS[$label]}" "$(stat -c %s "$WORK/www/$name")" "$s_rps" "$s_p50" \
    "$s_p90" "$s_p99" "$s_failed" "$s_non2xx" "$s_cpu" "$n_rps" "$n_p50" "$n_p99" "$n_cpu" \
    "$ratio" "$p99_ratio" "$cpu_ratio" "$load"
done
done
echo
echo "medians over the $ROUNDS pairs (the ratios are the medians of the pairs' ratios):"
for row in "${ROWS[@]}"; do
  IFS='|' read -r label _ _ _ name <<<"$row"
  columns=()
  for column in $(seq 1 12); do
    values=()
    IFS=';' read -r -a pairs <<<"${PAIRS[$label]}"
    for pair in "${pairs[@]}"; do
      [ -n "$pair" ] && values+=("$(echo "$pair" | cut -d' ' -f"$column")")
    done
    columns+=("$(median "${values[@]}")")
  done
  # shellcheck disable=SC2059
  printf "$row_format" "$label" median "${STATUS[$label]}" "$(stat -c %s "$WORK/www/$name")" \
    "${columns[0]}" "${columns[1]}" "${columns[2]}" "${columns[3]}" - - "${columns[4]}" \
    "${columns[5]}" "${columns[6]}" "${columns[7]}" "${columns[8]}" "${columns[9]}" \
    "${columns[10]}" "${columns[11]}" "$(load_average)"
done
read -r first_status first_count first_seconds <<<"$FIRST_ANSWER"
echo "first answers of GET /api/channels ($MANY channels), $first_count clients at once as" \
  "soon as the server listened: status $first_status, the slowest in ${first_seconds}s"
echo "(ratio = quillbeckd req/s / nginx req/s; p99 ratio = quillbeckd p99 / nginx p99;"
echo " cpu us = the server's processor time per request, user and system, in microseconds;"
echo " cpu ratio = quillbeckd's / nginx's;"
echo " failed = socket errors and timeouts;"
echo " status is what the server answers on that route in this build;" \
  "load average afterwards $(load_average))"
[ "${BENCH_REQUESTS_ONLY:-0}" = 1 ] && exit 0
stop_pid "$MANY_PID"
MANY_PID=

# --- Whole-file builds ----------------------------------------------------

# A fresh server, so that its peak memory belongs to the uploads alone.
stop_pid "$SERVER_PID"
SERVER_PORT=$(free_port)
"$SERVER_BIN" --bind 127.0.0.1 --port "$SERVER_PORT" --data-dir "$DATA" >"$WORK/server2.out" 2>&1 &
SERVER_PID=$!
wait_port "$SERVER_PORT" server
BASE=http://127.0.0.1:$SERVER_PORT
AUTH="Authorization: Bearer $TOKEN"

peak_mib() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$SERVER_PID/status"; }

UPLOADS=16
mkdir -p "$WORK/up"
for i in $(seq 1 $UPLOADS); do head -c $((16 << 20)) /dev/urandom >"$WORK/up/f$i"; done
before=$(peak_mib)
start=$(date +%s.%N)
uploaders=()
for i in $(seq 1 $UPLOADS); do
  curl -s -o /dev/null -w '%{http_code}\n' -T "$WORK/up/f$i" -H "$AUTH" \
    "$BASE/api/builds/bench-many/files?path=f$i" >"$WORK/up/status$i" &
  uploaders+=($!)
done
for job in "${uploaders[@]}"; do wait "$job" || true; done
elapsed=$(python3 -c "import time; print(f'{time.time() - $start:.2f}')")
failed=0
for i in $(seq 1 $UPLOADS); do [ "$(cat "$WORK/up/status$i")" = 200 ] || failed=$((failed + 1)); done
peak=$(peak_mib)
count=$(curl -s -X POST -H "$AUTH" "$BASE/api/builds/bench-many/finalize" |
  python3 -c 'import json, sys; print(json.load(sys.stdin).get("file_count", 0))')
# What the server stored is what was sent, byte for byte.
differ=0
for i in $(seq 1 $UPLOADS); do
  cmp -s "$WORK/up/f$i" "$DATA/builds/bench-many/files/f$i" || differ=$((differ + 1))
done
rm -rf "$WORK/up"
echo
echo "16 concurrent uploads of 16 MiB into one build: failed $failed, finalised files $count," \
  "stored files that differ from the sent ones $differ, ${elapsed}s; server peak memory ${peak} MiB" \
  "(${before} MiB before; limit 512 MiB):" \
  "$(goal "uploads failed" "$failed" "<=" 0), $(goal "finalised files" "$count" ">=" "$UPLOADS")," \
  "$(goal "stored files that differ" "$differ" "<=" 0), $(goal "server peak memory, MiB" "$peak" "<" 512)"

# The big file: uploaded as a build, and the same file served by nginx.
BIG_MIB=${BENCH_BIG_MIB:-1024}
head -c $((BIG_MIB << 20)) /dev/urandom >"$WORK/big.bin"
code=$(curl -s -o /dev/null -w '%{http_code}' -T "$WORK/big.bin" -H "$AUTH" \
  "$BASE/api/builds/bench-big/files?path=big.bin")
[ "$code" = 200 ] || { echo "server bench: upload of the big file answered $code" >&2; exit 1; }
curl -s -o /dev/null -X POST -H "$AUTH" "$BASE/api/builds/bench-big/finalize"
rm -f "$WORK/big.bin"
ln "$DATA/builds/bench-big/files/big.bin" "$WORK/www/big.bin"
chmod a+r "$WORK/www/big.bin"

# Both answers must be the file itself.
curl -s -H "$AUTH" -o "$WORK/big.got" "$BASE/api/builds/bench-big/files?path=big.bin"
cmp -s "$WORK/big.got" "$WORK/www/big.bin" || { echo "server bench: download differs" >&2; exit 1; }
curl -s -o "$WORK/big.got" "http://127.0.0.1:$NGINX_PORT/big.bin"
cmp -s "$WORK/big.got" "$WORK/www/big.bin" || { echo "server bench: nginx copy differs" >&2; exit 1; }
rm -f "$WORK/big.got"

# Alternated pairs of downloads, in MiB/s; the side that goes first changes
# from pair to pair.
download_server() {
  curl -s -o /dev/null -w '%{speed_download}' -H "$AUTH" \
    "$BASE/api/builds/bench-big/files?path=big.bin"
}
download_nginx() { curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$NGINX_PORT/big.bin"; }
server_speeds=()
nginx_speeds=()
pair_ratios=()
for round in $(seq 1 "$ROUNDS"); do
  load=$(load_average)
  if [ $((round % 2)) = 1 ]; then
    s=$(download_server)
    n=$(download_nginx)
  else
    n=$(download_nginx)
    s=$(download_server)
  fi
  s=$(python3 -c "print(f'{$s / 1048576:.0f}')")
  n=$(python3 -c "print(f'{$n / 1048576:.0f}')")
  r=$(python3 -c "print(f'{$s / $n:.2f}')")
  server_speeds+=("$s")
  nginx_speeds+=("$n")
  pair_ratios+=("$r")
  echo "download pair $round: quillbeckd $s MiB/s, nginx $n MiB/s, ratio $r (load before $load)"
done
ratio=$(median "${pair_ratios[@]}")
printf 'download of a %d MiB build file with curl, median of %d alternated pairs: quillbeckd %s MiB/s, nginx %s MiB/s, ratio %s (%s); load average %s\n' \
  "$BIG_MIB" "$ROUNDS" "$(median "${server_speeds[@]}")" "$(median "${nginx_speeds[@]}")" "$ratio" \
  "$(goal_text "download against nginx" "$ratio" ">= 0.80")" "$(load_average)"
goals_end
