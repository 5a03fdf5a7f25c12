#!/usr/bin/env bash
# GET /api/channels (admin token, 100 channels) measured with wrk while 50
# sign-ins run concurrently against the tests' local OpenID Connect provider
# (each: start, the provider's login and consent pages, callback, handoff),
# beside the same wrk run on the same server and data with no sign-ins.
# Prints both p99 latencies, their ratio and the sign-ins completed
# (goal: p99 under 10 ms while signing in, and no sign-in failed; both are
# judged with bench/lib/goals.sh and the bench ends with exit code 1 when one
# is missed).
#
# Environment: QB_BUILD_DIR (default build), BENCH_SECONDS (default 10),
# BENCH_SIGNINS (concurrent sign-ins, default 50), BENCH_CONNECTIONS (wrk
# connections, default 16).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/goals.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=$BUILD_DIR/server/quillbeckd
SECONDS_PER_RUN=${BENCH_SECONDS:-10}
SIGNINS=${BENCH_SIGNINS:-50}
CONNECTIONS=${BENCH_CONNECTIONS:-16}
for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "sso load bench: $tool is missing" >&2; exit 1; }
done
[ -x "$SERVER_BIN" ] || { echo "sso load bench: $SERVER_BIN is not built" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qb-sso-load.XXXXXX)
goals_start "$WORK"
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  python3 server/sso/tests/oidc/oidc_fixture.py stop "$WORK/oidc" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

python3 server/sso/tests/oidc/oidc_fixture.py start "$WORK/oidc" >/dev/null
echo '{"bench":{"sub":"bench-sub","preferred_username":"bench","roles":["dev"]}}' >"$WORK/oidc/accounts.json"

DATA=$WORK/data
"$SERVER_BIN" user create bench --role admin --data-dir "$DATA" >/dev/null
TOKEN=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$DATA" | tail -n 1 | tr -d ' ')
mkdir -p "$DATA/channels"
for i in $(seq -w 1 100); do
  printf '{\n\t"build" : "",\n\t"created_at" : "2025-01-01T00:00:00Z",\n\t"engine" : "wendle",\n\t"schema_version" : 1\n}\n' \
    >"$DATA/channels/channel-$i.json"
done
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$SERVER_BIN" --bind 127.0.0.1 --port "$PORT" --data-dir "$DATA" --rate-limit off >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
BASE=http://127.0.0.1:$PORT
for _ in $(seq 1 500); do curl -s -o /dev/null "$BASE/api/version" && break; sleep 0.01; done

ISSUER=$(cat "$WORK/oidc/issuer")
curl -sf -o /dev/null -X PUT -H "Authorization: Bearer $TOKEN" "$BASE/api/sso/config" \
  -d "{\"issuer\":\"$ISSUER\",\"client_id\":\"$(cat "$WORK/oidc/client_id")\",\"client_secret\":\"$(cat "$WORK/oidc/client_secret")\"}"

p99() {  # the 99% line of wrk --latency, in milliseconds
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
         else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }
         print v }'
}
run_wrk() {
  wrk -t 2 -c "$CONNECTIONS" -d "${SECONDS_PER_RUN}s" --latency \
    -H "Authorization: Bearer $TOKEN" "$BASE/api/channels" | p99
}

BASELINE=$(run_wrk)

# The sign-ins: each thread signs in over and over until told to stop.
python3 - "$BASE" "$SIGNINS" "$WORK/stop" "$WORK/signins" <<'PY' &
import re, sys, threading, os
import requests
base, count, stop_file, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
done, failed = [0], [0]
lock = threading.Lock()
action = re.compile(r'<form[^>]*action="([^"]+)"')
def absolute(current, target):
    if "://" in target: return target
    m = re.match(r'(https?://[^/]+)', current)
    return m.group(1) + target
def sign_in():
    s = requests.Session()
    r = s.get(base + "/api/sso/start?port=4567", allow_redirects=False, timeout=30)
    current = r.headers["location"]
    data = None
    for _ in range(20):
        r = s.post(current, data=data, allow_redirects=False, timeout=30) if data else \
            s.get(current, allow_redirects=False, timeout=30)
        if 300 <= r.status_code < 400:
            current = absolute(current, r.headers["location"])
            data = None
            if current.startswith(base + "/api/sso/callback"):
                break
            continue
        current = absolute(current, action.search(r.text).group(1))
        data = {"prompt": "login", "login": "bench", "password": "any"} if 'name="login"' in r.text \
            else {"prompt": "consent"}
    r = s.get(current, allow_redirects=False, timeout=30)
    code = re.search(r'handoff=([A-Za-z0-9]+)', r.headers["location"]).group(1)
    r = s.post(base + "/api/sso/handoff", json={"code": code}, timeout=30)
    return r.status_code == 200
def worker():
    while not os.path.exists(stop_file):
        try:
            ok = sign_in()
        except Exception:
            ok = False
        with lock:
            if ok: done[0] += 1
            else: failed[0] += 1
threads = [threading.Thread(target=worker) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
with open(out, "w") as f: f.write("%d %d\n" % (done[0], failed[0]))
PY
SIGNIN_PID=$!
sleep 2  # the sign-ins are under way before the measurement starts
LOADED=$(run_wrk)
touch "$WORK/stop"
wait "$SIGNIN_PID"
read -r COMPLETED FAILED <"$WORK/signins"
awk -v b="$BASELINE" -v l="$LOADED" -v c="$COMPLETED" -v f="$FAILED" -v n="$SIGNINS" 'BEGIN {
  printf "GET /api/channels p99: %.2f ms with %d concurrent sign-ins, %.2f ms without; ratio %.2f; sign-ins completed %d, failed %d\n", l, n, b, (b > 0 ? l / b : 0), c, f }'
if [ "$COMPLETED" = 0 ]; then
  echo "sso load bench: no sign-in completed, so the figure shows no load" >&2
  exit 1
fi
echo "p99 while signing in: $(goal_text "p99 while signing in, ms" "$LOADED" "< 10"); failed sign-ins: $(goal_text "failed sign-ins" "$FAILED" "<= 0")"
goals_end
