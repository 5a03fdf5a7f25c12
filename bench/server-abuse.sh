#!/usr/bin/env bash
# How long a valid client waits for its answers while a few addresses try to
# take every connection of quillbeckd, under a descriptor limit of 256 and of
# 1,024 (goal: every answer within 2 s):
#
#   slow heads    40 loopback addresses keep 50 connections each coming,
#                 whose request heads arrive a byte every half second;
#   slow readers  2 addresses keep 300 connections each asking for a 20 MiB
#                 file of a public channel and read none of it.
#
# The client at another address sends GET /api/me with a token, each request
# on a new connection, one after another; the same client on the same server
# without the abuse, right before it, is the baseline. Printed: requests
# answered, answered within 2 s, the median and the slowest wait, the ratio of
# the medians, and the load average before each run.
#
# Environment: QB_BUILD_DIR (default build), BENCH_REQUESTS (requests of the
# client per run, default 40).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=$BUILD_DIR/server/quillbeckd
REQUESTS=${BENCH_REQUESTS:-40}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "server-abuse bench: $tool is missing" >&2; exit 1; }
done
[ -x "$SERVER_BIN" ] || { echo "server-abuse bench: $SERVER_BIN is not built" >&2; exit 1; }
if ! [[ "$REQUESTS" =~ ^[0-9]+$ ]] || [ "$REQUESTS" -lt 1 ]; then
  echo "server-abuse bench: BENCH_REQUESTS must be a whole number of at least 1" >&2
  exit 2
fi

WORK=$(mktemp -d /tmp/qb-server-abuse.XXXXXX)
SERVER_PID=
FLOOD_PID=
cleanup() {
  stop_pid "$FLOOD_PID"
  stop_pid "$SERVER_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

. bench/lib/ports.sh
. bench/lib/stats.sh

# The data directory: an admin with a token and a public channel whose build
# holds a 20 MiB file.
DATA=$WORK/data
"$SERVER_BIN" user create bench --role admin --data-dir "$DATA" >/dev/null
TOKEN=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$DATA" | tail -n 1 | tr -d ' ')
AUTH="Authorization: Bearer $TOKEN"

start_server() {
  SERVER_PORT=$(free_port)
  bash -c "ulimit -n $1 && exec \"\$0\" \"\$@\"" "$SERVER_BIN" --bind 127.0.0.1 \
    --port "$SERVER_PORT" --data-dir "$DATA" --rate-limit off >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  wait_port "$SERVER_PORT" server-abuse
}
stop_server() {
  stop_pid "$SERVER_PID"
  SERVER_PID=
}

start_server 1024
BASE=http://127.0.0.1:$SERVER_PORT
head -c $((20 << 20)) /dev/zero >"$WORK/big.bin"
curl -sf -o /dev/null -T "$WORK/big.bin" -H "$AUTH" "$BASE/api/builds/big/files?path=big.bin"
curl -sf -o /dev/null -X POST -H "$AUTH" "$BASE/api/builds/big/finalize"
curl -sf -o /dev/null -X POST -H "$AUTH" "$BASE/api/channels/open"
curl -sf -o /dev/null -X POST -H "$AUTH" "$BASE/api/channels/open/promote?build=big"
curl -sf -o /dev/null -X POST -H "$AUTH" "$BASE/api/channels/open/public?value=true"
rm -f "$WORK/big.bin"
stop_server

# The abusing addresses: flood.py <port> <pattern>; prints "full" once the
# server has closed 100 of their connections (its table is full), and runs
# until it is ended.
cat >"$WORK/flood.py" <<'PY'
import select, socket, sys, time
port, pattern = int(sys.argv[1]), sys.argv[2]
if pattern == "slow-heads":
    addresses = ["127.0.1.%d" % i for i in range(1, 41)]
    each, first, drip = 50, b"GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n", True
else:
    addresses = ["127.0.0.3", "127.0.0.4"]
    each, first, drip = 300, b"GET /api/builds/big/files?path=big.bin HTTP/1.1\r\nHost: x\r\n\r\n", False
# A reader that takes nothing watches only for the end of the connection.
CONNECTED = select.POLLIN | select.POLLRDHUP if drip else select.POLLRDHUP
poller = select.poll()
count = {a: 0 for a in addresses}
state = {}  # fd -> [socket, address, connected, sent]
closed, told, next_drip = 0, False, 0.0
def open_one(address):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((address, 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return False
    state[s.fileno()] = [s, address, False, 0]
    poller.register(s, select.POLLOUT)
    count[address] += 1
    return True
def drop(fd):
    global closed
    poller.unregister(fd)
    s, address = state.pop(fd)[:2]
    count[address] -= 1
    s.close()
    closed += 1
while True:
    for a in addresses:
        while count[a] < each and open_one(a):
            pass
    now = time.monotonic()
    drip_now = now >= next_drip
    if drip_now:
        next_drip = now + 0.5
    for fd, events in poller.poll(100):
        s, address, connected, sent = state[fd]
        try:
            if events & (select.POLLERR | select.POLLHUP | select.POLLRDHUP):
                drop(fd)
            elif not connected:
                state[fd][2] = True
                state[fd][3] = s.send(first[:1] if drip else first)
                poller.modify(fd, CONNECTED)
            elif s.recv(1, socket.MSG_PEEK) == b"":
                drop(fd)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            drop(fd)
    if drip and drip_now:
        for fd, (s, address, connected, sent) in list(state.items()):
            if connected and sent < len(first):
                try:
                    state[fd][3] += s.send(first[sent:sent + 1])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    drop(fd)
    if not told and closed >= 100:
        print("full", flush=True)
        told = True
PY

# The valid client: client.py <port> <token> <requests>; prints the wait of
# each request in seconds, or "none" for a request that got no answer.
cat >"$WORK/client.py" <<'PY'
import socket, sys, time
port, token, requests = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
head = ("GET /api/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
        "Connection: close\r\n\r\n" % token).encode()
for _ in range(requests):
    start = time.monotonic()
    got = b""
    try:
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(head)
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
        s.close()
    except OSError:
        pass
    print("%.4f" % (time.monotonic() - start) if got.startswith(b"HTTP/1.1 200") else "none",
          flush=True)
PY

# One run of the client; prints "answered within-2s median-ms slowest-ms".
client_run() {
  python3 "$WORK/client.py" "$SERVER_PORT" "$TOKEN" "$REQUESTS" >"$WORK/waits"
  python3 - "$WORK/waits" <<'PY'
import statistics, sys
rows = open(sys.argv[1]).read().split()
waits = [float(r) for r in rows if r != "none"]
within = sum(1 for w in waits if w <= 2.0)
median = statistics.median(waits) * 1000 if waits else float("nan")
slowest = max(waits) * 1000 if waits else float("nan")
print(len(waits), within, "%.1f" % median, "%.1f" % slowest)
PY
}

echo "GET /api/me from a valid client at another address, $REQUESTS requests one after another," \
  "each on a new connection, $(nproc) cores, load average $(load_average)"
row='%-6s %-13s %-9s %9s %8s %10s %9s   %9s %8s %10s %9s %7s  %s\n'
# shellcheck disable=SC2059  # the format is ours
printf "$row" limit abuse "" answered "<= 2 s" "median ms" "max ms" answered "<= 2 s" \
  "median ms" "max ms" ratio "load before"
# shellcheck disable=SC2059
printf "$row" "" "" "" "(without" "abuse)" "" "" "(under" "abuse)" "" "" "" ""
verdicts=()
for limit in 256 1024; do
  for pattern in slow-heads slow-readers; do
    load=$(load_average)
    start_server "$limit"
    read -r b_answered b_within b_median b_max < <(client_run)
    python3 "$WORK/flood.py" "$SERVER_PORT" "$pattern" >"$WORK/flood.out" 2>&1 &
    FLOOD_PID=$!
    for _ in $(seq 1 600); do
      grep -q full "$WORK/flood.out" 2>/dev/null && break
      sleep 0.1
    done
    full=$(grep -c full "$WORK/flood.out" || true)
    read -r a_answered a_within a_median a_max < <(client_run)
    stop_pid "$FLOOD_PID"
    FLOOD_PID=
    stop_server
    ratio=$(python3 -c "print(f'{$a_median / $b_median:.2f}')" 2>/dev/null || echo nan)
    [ "$full" = 1 ] || pattern="$pattern (table never full)"
    # shellcheck disable=SC2059
    printf "$row" "$limit" "$pattern" "" "$b_answered" "$b_within" "$b_median" "$b_max" \
      "$a_answered" "$a_within" "$a_median" "$a_max" "$ratio" "$load"
    verdicts+=("$([ "$a_within" = "$REQUESTS" ] && echo ok || echo MISSED)")
  done
done
echo "every answer under abuse within 2 s: ${verdicts[*]} (ratio = median under abuse / median" \
  "without; load average afterwards $(load_average))"
