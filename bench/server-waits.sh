#!/usr/bin/env bash
# Two figures of quillbeckd under contention, each as a ratio against the
# same requests measured in the same run without it:
#
# 1. Public requests while changes wait for a held lock: another process
#    holds the data directory's lock file (as an offline command does) and 8
#    admin changes wait for it; the p99 latency of GET /api/version while they
#    wait, beside its p99 with nothing waiting.
# 2. Valid requests while tokens change: GET /api/me with a valid token on a
#    server with 10,000 stored tokens and its rate limit as shipped, "alone",
#    "beside" another client that sends made-up tokens over 8 connections,
#    and beside a second client with a valid token over as many ("valid"),
#    without changes and while a token is minted every second ("+ mints").
#    The five runs of a pair go in an order that turns from pair to pair, so
#    that all see the same load; every pair is printed with the load average
#    before it, and the figures are the medians of the pairs' ratios: what
#    the mints leave of the rate alone and beside (goal: at least 0.8, with a
#    p99 below 100 ms), and what the made-up tokens leave of it beside a
#    second valid client that sends the same (goal: at least 0.8). A valid
#    client's answer other than 2xx counts as a failure, and the slowest
#    answer is printed beside the p99.
# Every goal of part 2 is judged (bench/lib/goals.sh); the bench ends with
# exit code 1 when one is missed.
#
# Environment: QB_BUILD_DIR (default build), QB_SERVER_BIN (the server to
# measure, default the build's test build quillbeckd-test, which lets the
# changes wait the whole run; point it at another build to compare),
# BENCH_SECONDS (default 10), BENCH_TOKENS (stored tokens, default 10000),
# BENCH_PAIRS (pairs of runs of part 2, default 5, at least 5).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=${QB_SERVER_BIN:-$BUILD_DIR/server/quillbeckd-test}
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
TOKENS=${BENCH_TOKENS:-10000}
PAIRS=${BENCH_PAIRS:-5}
if ! [[ "$PAIRS" =~ ^[0-9]+$ ]] || [ "$PAIRS" -lt 5 ]; then
  echo "server-waits bench: BENCH_PAIRS must be a whole number of at least 5" >&2
  exit 2
fi

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "server-waits bench: $tool is missing" >&2; exit 1; }
done
[ -x "$SERVER_BIN" ] || { echo "server-waits bench: $SERVER_BIN is not built" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qb-server-waits.XXXXXX)
SERVER_PID=
HOLDER_PID=
MINTER_PID=
cleanup() {
  stop_pid "$MINTER_PID"
  stop_pid "$HOLDER_PID"
  stop_pid "$SERVER_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib/ports.sh
. bench/lib/stats.sh
. bench/lib/goals.sh
goals_start "$WORK"
# start_server <data dir> [server options...]
start_server() {
  local data=$1
  shift
  SERVER_PORT=$(free_port)
  "$SERVER_BIN" --test-lock-wait-ms 600000 --bind 127.0.0.1 --port "$SERVER_PORT" \
    --data-dir "$data" "$@" >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  wait_port "$SERVER_PORT" server-waits
}
stop_server() {
  stop_pid "$SERVER_PID"
  SERVER_PID=
}

# One wrk run; prints "rps p99-ms max-ms answered failed": failed counts the
# timeouts, the other socket errors and the answers other than 2xx or 3xx.
# Extra arguments go to wrk.
measure() {
  local out
  out=$(wrk --latency --timeout 5s -d"${SECONDS_PER_RUN}s" "$@")
  python3 - "$out" <<'PY'
import re, sys
text = sys.argv[1]
def ms(value, unit):
    value = float(value)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
p99 = ms(*m.groups()) if m else float("nan")
m = re.search(r"^\s*Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)", text, re.M)
slowest = ms(*m.groups()) if m else float("nan")
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
answered = int(re.search(r"(\d+) requests in", text).group(1))
failed = 0
errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
if errors:
    failed += sum(int(n) for n in errors.groups())
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if non2xx:
    failed += int(non2xx.group(1))
print(f"{rps:.0f} {p99:.3f} {slowest:.3f} {answered} {failed}")
PY
}

echo "quillbeckd under contention ($SERVER_BIN), ${SECONDS_PER_RUN}s per run, $(nproc) cores," \
  "load average $(load_average)"

# --- 1. Public requests while changes wait for a held lock ------------------

DATA=$WORK/data
"$SERVER_BIN" user create bench --role admin --data-dir "$DATA" >/dev/null
TOKEN=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$DATA" | tail -n 1 | tr -d ' ')
start_server "$DATA" --rate-limit off
BASE=http://127.0.0.1:$SERVER_PORT

read -r a_rps a_p99 a_max a_n a_to < <(measure -t2 -c16 "$BASE/api/version")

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
read -r w_rps w_p99 w_max w_n w_to < <(measure -t2 -c16 "$BASE/api/version")
touch "$WORK/release"
wait "$HOLDER_PID" 2>/dev/null || true
HOLDER_PID=
for job in "${writers[@]}"; do wait "$job" || true; done
written=$(cat "$WORK"/write* | grep -c '^200$' || true)
stop_server

echo
echo "GET /api/version (wrk -t2 -c16), alone and while 8 admin changes wait for a held lock:"
printf '  %-28s %10s %10s %10s %10s %9s\n' "" "req/s" "p99 ms" "max ms" answered failed
printf '  %-28s %10s %10s %10s %10s %9s\n' "nothing waiting" "$a_rps" "$a_p99" "$a_max" "$a_n" "$a_to"
printf '  %-28s %10s %10s %10s %10s %9s\n' "8 changes waiting" "$w_rps" "$w_p99" "$w_max" "$w_n" "$w_to"
python3 -c "
a, w, n = float('$a_p99'), float('$w_p99'), int('$w_n')
print('  p99 ratio (waiting / alone): ' + ('none: no answers while the changes waited' if n == 0 else f'{w / a:.2f}'))"
echo "  changes answered 200 once the lock was free: $written of 8"

# --- 2. Valid requests while tokens change ---------------------------------

DATA=$WORK/tokens-data
"$SERVER_BIN" user create bench --role admin --data-dir "$DATA" >/dev/null
"$SERVER_BIN" user create minter --role publisher --service --data-dir "$DATA" >/dev/null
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
start_server "$DATA"  # the rate limit as shipped
BASE=http://127.0.0.1:$SERVER_PORT
AUTH="Authorization: Bearer $TOKEN"
cat >"$WORK/made-up.lua" <<'LUA'
math.randomseed(os.time())
request = function()
  local t = {}
  for i = 1, 48 do t[i] = string.char(math.random(97, 122)) end
  return wrk.format("GET", "/api/me", { ["Authorization"] = "Bearer " .. table.concat(t) })
end
LUA
curl -s -o /dev/null -H "$AUTH" "$BASE/api/me"

# Mints a token of the service account every second until it is stopped;
# counts the mints answered 200 in $WORK/minted.
MINTS=0
start_minting() {
  : >"$WORK/minted"
  (
    trap 'exit 0' TERM
    while true; do
      MINTS=$((MINTS + 1))
      curl -s -o /dev/null -w '%{http_code}\n' -X POST -H "$AUTH" \
        "$BASE/api/users/minter/tokens?name=mint-$BASHPID-$MINTS" >>"$WORK/minted"
      sleep 1
    done
  ) &
  MINTER_PID=$!
}
stop_minting() {
  stop_pid "$MINTER_PID"
  MINTER_PID=
  grep -c '^200$' "$WORK/minted" || true
}

# One run of a kind (alone, beside, alone+mints, beside+mints, valid+mints);
# prints "rps p99 max failed mints" of the valid client measured.
run_kind() {
  local kind=$1 rps p99 slowest failed mints=0 other=
  case $kind in *+mints) start_minting ;; esac
  case $kind in
    beside*)
      measure -t2 -c8 -s "$WORK/made-up.lua" "$BASE/api/me" >"$WORK/other.out" &
      other=$!
      ;;
    valid*)
      measure -t2 -c8 -H "$AUTH" "$BASE/api/me" >"$WORK/other.out" &
      other=$!
      ;;
  esac
  read -r rps p99 slowest _ failed < <(measure -t2 -c8 -H "$AUTH" "$BASE/api/me")
  if [ -n "$other" ]; then wait "$other" || true; fi
  # The second valid client's failures are failures too.
  case $kind in valid*) failed=$((failed + $(cut -d' ' -f5 "$WORK/other.out"))) ;; esac
  case $kind in *+mints) mints=$(stop_minting) ;; esac
  echo "$rps $p99 $slowest $failed $mints"
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

echo
echo "GET /api/me with a valid token, $TOKENS stored tokens, rate limit as shipped, wrk -t2 -c8;" \
  "beside: a client with made-up tokens too; valid: a second client with a valid token too;" \
  "+ mints: a token minted every second; p99 / max in ms, failed: answers other than 2xx:"
row='  %-4s %9s %13s  %9s %13s  %9s %13s %5s  %9s %13s %5s  %9s %13s  %6s  %7s %7s %7s  %s\n'
# shellcheck disable=SC2059  # the format is ours
printf "$row" pair "alone r/s" "p99/max" "beside" "p99/max" "+ mints" "p99/max" mints "beside+" \
  "p99/max" mints "valid+" "p99/max" failed "mints a" "mints b" "made-up" "load before"
KINDS=(alone beside alone+mints beside+mints valid+mints)
declare -A RPS P99 MAX FAILED MINTED
MINTS_ALONE=()
MINTS_BESIDE=()
MADE_UP=()
P99_ALONE=()
P99_BESIDE=()
ALL_FAILED=0
for pair in $(seq 1 "$PAIRS"); do
  load=$(load_average)
  failed=0
  for step in $(seq 0 $((${#KINDS[@]} - 1))); do
    kind=${KINDS[$(((step + pair - 1) % ${#KINDS[@]}))]}
    read -r "RPS[$kind]" "P99[$kind]" "MAX[$kind]" "FAILED[$kind]" "MINTED[$kind]" \
      < <(run_kind "$kind")
    failed=$((failed + ${FAILED[$kind]}))
  done
  ALL_FAILED=$((ALL_FAILED + failed))
  mints_alone=$(ratio "${RPS[alone+mints]}" "${RPS[alone]}")
  mints_beside=$(ratio "${RPS[beside+mints]}" "${RPS[beside]}")
  made_up=$(ratio "${RPS[beside+mints]}" "${RPS[valid+mints]}")
  MINTS_ALONE+=("$mints_alone")
  MINTS_BESIDE+=("$mints_beside")
  MADE_UP+=("$made_up")
  P99_ALONE+=("${P99[alone+mints]}")
  P99_BESIDE+=("${P99[beside+mints]}")
  # shellcheck disable=SC2059
  printf "$row" "$pair" "${RPS[alone]}" "${P99[alone]}/${MAX[alone]}" "${RPS[beside]}" \
    "${P99[beside]}/${MAX[beside]}" "${RPS[alone+mints]}" \
    "${P99[alone+mints]}/${MAX[alone+mints]}" "${MINTED[alone+mints]}" \
    "${RPS[beside+mints]}" "${P99[beside+mints]}/${MAX[beside+mints]}" \
    "${MINTED[beside+mints]}" "${RPS[valid+mints]}" "${P99[valid+mints]}/${MAX[valid+mints]}" \
    "$failed" "$mints_alone" "$mints_beside" "$made_up" "$load"
done
stop_server

verdict() { # label ratio p99
  echo "$(goal "$1, ratio" "$2" ">=" 0.8), p99 $(goal "$1, p99 ms" "$3" "<" 100)," \
    "failed answers $(goal "$1, failed answers" "$ALL_FAILED" "<=" 0)"
}
m_alone=$(median "${MINTS_ALONE[@]}")
m_beside=$(median "${MINTS_BESIDE[@]}")
m_made_up=$(median "${MADE_UP[@]}")
p_alone=$(median "${P99_ALONE[@]}")
p_beside=$(median "${P99_BESIDE[@]}")
echo "  medians of $PAIRS pairs (goal: ratio >= 0.8, p99 < 100 ms, no failed answer;" \
  "failed answers of valid clients: $ALL_FAILED):"
echo "    rate left by a mint a second, alone:  $m_alone (p99 $p_alone ms): $(verdict "a mint a second, alone" "$m_alone" "$p_alone")"
echo "    rate left by a mint a second, beside: $m_beside (p99 $p_beside ms): $(verdict "a mint a second, beside" "$m_beside" "$p_beside")"
echo "    rate beside the made-up tokens / beside a second valid client, while tokens change:" \
  "$m_made_up: $(verdict "made-up tokens" "$m_made_up" "$p_beside")"
echo "(load average afterwards $(load_average))"
goals_end
