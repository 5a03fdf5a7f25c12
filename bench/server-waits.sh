#!/usr/bin/env bash
# Two figures of quillbeckd under contention, each as a ratio against the
# same requests measured in the same run without it:
#
# 1. Public requests while changes wait for a held lock: another process
#    holds the data directory's lock file (as an offline command does) and 8
#    admin changes wait for it; the p99 latency of GET /api/version while they
#    wait, beside its p99 with nothing waiting.
# 2. Valid requests beside a client that sends made-up tokens: GET /api/me
#    with a valid token on a server with 10,000 stored tokens, its rate while
#    another client sends unknown tokens over 8 connections, as a ratio of its
#    rate alone (goal: at least 0.8).
#
# Environment: QB_BUILD_DIR (default build), QB_SERVER_BIN (the server to
# measure, default the build's test build quillbeckd-test, which lets the
# changes wait the whole run; point it at another build to compare),
# BENCH_SECONDS (default 10), BENCH_TOKENS (stored tokens, default 10000).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=${QB_SERVER_BIN:-$BUILD_DIR/server/quillbeckd-test}
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
TOKENS=${BENCH_TOKENS:-10000}

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "server-waits bench: $tool is missing" >&2; exit 1; }
done
[ -x "$SERVER_BIN" ] || { echo "server-waits bench: $SERVER_BIN is not built" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qb-server-waits.XXXXXX)
SERVER_PID=
HOLDER_PID=
cleanup() {
  if [ -n "$HOLDER_PID" ]; then kill "$HOLDER_PID" 2>/dev/null || true; wait "$HOLDER_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib/ports.sh
start_server() {
  SERVER_PORT=$(free_port)
  "$SERVER_BIN" --test-lock-wait-ms 600000 --bind 127.0.0.1 --port "$SERVER_PORT" \
    --data-dir "$1" --rate-limit off >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  wait_port "$SERVER_PORT" server-waits
}
stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# One wrk run; prints "rps p99-ms answered timeouts". Extra arguments go to wrk.
measure() {
  local out
  out=$(wrk --latency --timeout 5s -d"${SECONDS_PER_RUN}s" "$@")
  python3 - "$out" <<'PY'
import re, sys
text = sys.argv[1]
m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
p99 = float("nan")
if m:
    value, unit = float(m.group(1)), m.group(2)
    p99 = value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
answered = int(re.search(r"(\d+) requests in", text).group(1))
errors = re.search(r"timeout (\d+)", text)
print(f"{rps:.0f} {p99:.3f} {answered} {int(errors.group(1)) if errors else 0}")
PY
}

echo "quillbeckd under contention ($SERVER_BIN), ${SECONDS_PER_RUN}s per run, $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# --- 1. Public requests while changes wait for a held lock ------------------

DATA=$WORK/data
"$SERVER_BIN" user create bench --role admin --data-dir "$DATA" >/dev/null
TOKEN=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$DATA" | tail -n 1 | tr -d ' ')
start_server "$DATA"
BASE=http://127.0.0.1:$SERVER_PORT

read -r a_rps a_p99 a_n a_to < <(measure -t2 -c16 "$BASE/api/version")

# Another process holds every byte of the lock file until it is told to let go.
python3 - "$DATA/.documents.lock" "$WORK/release" >"$WORK/holder.out" <<'PY' &
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
print("held", flush=True)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)
PY
HOLDER_PID=$!
until grep -q held "$WORK/holder.out" 2>/dev/null; do sleep 0.01; done
writers=()
for i in $(seq 1 8); do
  curl -s -o /dev/null -w '%{http_code}\n' -m 600 -X POST -H "Authorization: Bearer $TOKEN" \
    "$BASE/api/groups/waiting-$i" >"$WORK/write$i" &
  writers+=($!)
done
sleep 1  # the changes reach the server and wait for the lock
read -r w_rps w_p99 w_n w_to < <(measure -t2 -c16 "$BASE/api/version")
touch "$WORK/release"
wait "$HOLDER_PID" 2>/dev/null || true
HOLDER_PID=
for job in "${writers[@]}"; do wait "$job" || true; done
written=$(cat "$WORK"/write* | grep -c '^200$' || true)
stop_server

echo
echo "GET /api/version (wrk -t2 -c16), alone and while 8 admin changes wait for a held lock:"
printf '  %-28s %10s %10s %10s %9s\n' "" "req/s" "p99 ms" answered timeouts
printf '  %-28s %10s %10s %10s %9s\n' "nothing waiting" "$a_rps" "$a_p99" "$a_n" "$a_to"
printf '  %-28s %10s %10s %10s %9s\n' "8 changes waiting" "$w_rps" "$w_p99" "$w_n" "$w_to"
python3 -c "
a, w, n = float('$a_p99'), float('$w_p99'), int('$w_n')
print('  p99 ratio (waiting / alone): ' + ('none: no answers while the changes waited' if n == 0 else f'{w / a:.2f}'))"
echo "  changes answered 200 once the lock was free: $written of 8"

# --- 2. Valid requests beside a client with made-up tokens -----------------

DATA=$WORK/tokens-data
"$SERVER_BIN" user create bench --role admin --data-dir "$DATA" >/dev/null
TOKEN=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$DATA" | tail -n 1 | tr -d ' ')
python3 - "$DATA/tokens" "$TOKENS" <<'PY'
import os, secrets, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, f"stored-{i}.json"), "w") as f:
        f.write('{\n\t"created_at" : "2025-01-01T00:00:00Z",\n\t"name" : "stored-%d",\n'
                '\t"schema_version" : 1,\n\t"token_hash" : "%s",\n\t"user" : "bench"\n}\n'
                % (i, secrets.token_hex(32)))
PY
sleep 2  # let the documents settle: files younger than a second are always read anew
start_server "$DATA"
BASE=http://127.0.0.1:$SERVER_PORT
cat >"$WORK/made-up.lua" <<'LUA'
math.randomseed(os.time())
request = function()
  local t = {}
  for i = 1, 48 do t[i] = string.char(math.random(97, 122)) end
  return wrk.format("GET", "/api/me", { ["Authorization"] = "Bearer " .. table.concat(t) })
end
LUA
curl -s -o /dev/null -H "Authorization: Bearer $TOKEN" "$BASE/api/me"
read -r v_rps v_p99 _ _ < <(measure -t2 -c8 -H "Authorization: Bearer $TOKEN" "$BASE/api/me")
measure -t2 -c8 -s "$WORK/made-up.lua" "$BASE/api/me" >"$WORK/bad.out" &
BAD_PID=$!
read -r b_rps b_p99 _ _ < <(measure -t2 -c8 -H "Authorization: Bearer $TOKEN" "$BASE/api/me")
wait "$BAD_PID" || true
read -r x_rps _ _ _ <"$WORK/bad.out"
stop_server

echo
echo "GET /api/me with a valid token, $TOKENS stored tokens (wrk -t2 -c8 each):"
printf '  %-36s %10s %10s\n' "" "req/s" "p99 ms"
printf '  %-36s %10s %10s\n' "alone" "$v_rps" "$v_p99"
printf '  %-36s %10s %10s\n' "beside made-up tokens ($x_rps req/s)" "$b_rps" "$b_p99"
python3 -c "print(f'  ratio (beside / alone): {$b_rps / $v_rps:.2f} (goal >= 0.8)')"
echo "(load average afterwards $(cut -d' ' -f1-3 /proc/loadavg))"
