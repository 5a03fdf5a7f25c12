#!/usr/bin/env bash
# How long a valid client waits for its answers while a few addresses try to
# take every connection of quillbeckd, under a descriptor limit of 256 and of
# 1,024, with the rate limit as shipped (goal: every answer within 2 s):
#
#   slow heads         40 loopback addresses keep 50 connections each coming,
#                      whose request heads arrive a byte every half second;
#   slow readers       2 addresses keep 300 connections each asking for a
#                      20 MiB file of a public channel and read none of it;
#   slow bodies x2     2 addresses keep 300 connections each that send
#                      POST /api/sso/confirm (no token) with Content-Length
#                      1048576 and then the body at 1.3 KB/s;
#   slow bodies x59    the same from 59 addresses, 20 connections each;
#   bodies on GET x59  59 addresses, 20 connections each, that announce
#                      Content-Length 1048576 on GET /api/version and send it
#                      at 1.3 KB/s;
#   fast-then-trickle  the same POST with the whole body at once but for its
#                      last 64 bytes, which then come a byte every 3 s: 8
#     x8+16            addresses with 40 connections each and 16 with one
#     x10, x60         each; 10 addresses with 60 each; 60 with 12 each.
#
# The client at another address sends GET /api/me with a token, each request
# on a new connection, one after another. Each case runs in rounds on one
# server: the client alone (the baseline) and under the abuse, alternated, the
# baseline first in odd rounds and the abuse first in even ones. Printed per
# case: requests answered and answered within 2 s over all rounds, the median
# and slowest wait of each side, the ratio of the medians, the server's peak
# resident memory and the load average before the case. A case whose flood
# never filled the server's table fails: it showed nothing.
#
# Environment: QB_BUILD_DIR (default build), BENCH_REQUESTS (requests of the
# client per run, default 40), BENCH_ROUNDS (rounds per case, default 2, at
# least 2).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=$BUILD_DIR/server/quillbeckd
REQUESTS=${BENCH_REQUESTS:-40}
ROUNDS=${BENCH_ROUNDS:-2}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "server-abuse bench: $tool is missing" >&2; exit 1; }
done
[ -x "$SERVER_BIN" ] || { echo "server-abuse bench: $SERVER_BIN is not built" >&2; exit 1; }
if ! [[ "$REQUESTS" =~ ^[0-9]+$ ]] || [ "$REQUESTS" -lt 1 ]; then
  echo "server-abuse bench: BENCH_REQUESTS must be a whole number of at least 1" >&2
  exit 2
fi
if ! [[ "$ROUNDS" =~ ^[0-9]+$ ]] || [ "$ROUNDS" -lt 2 ]; then
  echo "server-abuse bench: BENCH_ROUNDS must be a whole number of at least 2" >&2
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

# start_server <descriptor limit>: the server with its rate limit as shipped.
start_server() {
  SERVER_PORT=$(free_port)
  bash -c "ulimit -n $1 && exec \"\$0\" \"\$@\"" "$SERVER_BIN" --bind 127.0.0.1 \
    --port "$SERVER_PORT" --data-dir "$DATA" >"$WORK/server.out" 2>&1 &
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
# server's table is full (it has closed 100 of their connections; for slow
# bodies, 20 whose body it had been reading; for trickling bodies, 100
# without an answer, which a 429 of the rate limit is), and runs until it is
# ended.
cat >"$WORK/flood.py" <<'PY'
import select, socket, sys, time
port, pattern = int(sys.argv[1]), sys.argv[2]
MANY = ["127.0.2.%d" % i for i in range(1, 60)]
BODY = 1 << 20
def body_request(head):
    head = (head + "Content-Length: %d\r\n\r\n" % BODY).encode()
    return head + b"x" * BODY, len(head), 650
def subnet(n, count):
    return ["127.0.%d.%d" % (n, i) for i in range(1, count + 1)]
# Each group of addresses: the addresses and the connections each keeps.
groups = None
drip_every = 0.5
if pattern == "slow-heads":
    addresses, each = ["127.0.1.%d" % i for i in range(1, 41)], 50
    first = b"GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"
    data, at_once, drip = first, 1, 1
elif pattern == "slow-readers":
    addresses, each = ["127.0.0.3", "127.0.0.4"], 300
    data = b"GET /api/builds/big/files?path=big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
    at_once, drip = len(data), 0
elif pattern.startswith("trickle-"):
    confirm = ("POST /api/sso/confirm HTTP/1.1\r\nHost: x\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\n")
    groups = {
        "trickle-x8+16": [(subnet(3, 8), 40), (subnet(4, 16), 1)],
        "trickle-x10": [(subnet(5, 10), 60)],
        "trickle-x60": [(subnet(6, 60), 12)],
    }[pattern]
    data, at_once, drip = body_request(confirm)
    at_once, drip, drip_every = len(data) - 64, 1, 3.0
else:
    confirm = ("POST /api/sso/confirm HTTP/1.1\r\nHost: x\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\n")
    version = "GET /api/version HTTP/1.1\r\nHost: x\r\n"
    addresses, each, head = {
        "slow-bodies-x2": (["127.0.0.3", "127.0.0.4"], 300, confirm),
        "slow-bodies-x59": (MANY, 20, confirm),
        "get-bodies-x59": (MANY, 20, version),
    }[pattern]
    data, at_once, drip = body_request(head)
if groups is None:
    groups = [(addresses, each)]
wanted = {a: n for group, n in groups for a in group}
# A reader that takes nothing watches only for the end of the connection.
CONNECTED = select.POLLIN | select.POLLRDHUP if drip else select.POLLRDHUP
poller = select.poll()
count = {a: 0 for a in wanted}
state = {}  # fd -> [socket, address, connected, sent]
closed, unanswered, read_bodies, told, next_drip = 0, 0, 0, False, 0.0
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
    global closed, unanswered, read_bodies
    poller.unregister(fd)
    s, address, connected, sent = state.pop(fd)
    count[address] -= 1
    try:
        answered = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except OSError:
        answered = False
    s.close()
    closed += 1
    unanswered += 0 if answered else 1
    if drip > 1 and sent >= at_once + 2 * drip:
        read_bodies += 1
def send_more(fd, n):
    s, sent = state[fd][0], state[fd][3]
    if n and sent < len(data):
        state[fd][3] += s.send(data[sent:sent + n])
while True:
    for a, each in wanted.items():
        while count[a] < each and open_one(a):
            pass
    now = time.monotonic()
    drip_now = now >= next_drip
    if drip_now:
        next_drip = now + drip_every
    for fd, events in poller.poll(100):
        if fd not in state:
            continue
        s, address, connected, sent = state[fd]
        try:
            if events & (select.POLLERR | select.POLLHUP | select.POLLRDHUP):
                drop(fd)
            elif not connected or sent < at_once:
                # What goes at once goes as fast as the server takes it.
                state[fd][2] = True
                send_more(fd, at_once - sent)
                if state[fd][3] >= at_once:
                    poller.modify(fd, CONNECTED)
            elif s.recv(1, socket.MSG_PEEK) == b"":
                drop(fd)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            drop(fd)
    if drip and drip_now:
        for fd in [fd for fd, st in state.items() if st[2] and st[3] >= at_once]:
            try:
                send_more(fd, drip)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                drop(fd)
    if pattern.startswith("slow-bodies"):
        full = read_bodies >= 20
    elif pattern.startswith("trickle-"):
        full = unanswered >= 100
    else:
        full = closed >= 100
    if not told and full:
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

# client_run <file>: one run of the client, its waits appended to the file.
client_run() {
  python3 "$WORK/client.py" "$SERVER_PORT" "$TOKEN" "$REQUESTS" >>"$1"
}

# abused_run <pattern> <file>: the client while the pattern's flood has
# filled the server's table.
abused_run() {
  python3 "$WORK/flood.py" "$SERVER_PORT" "$1" >"$WORK/flood.out" 2>&1 &
  FLOOD_PID=$!
  for _ in $(seq 1 1200); do
    grep -q full "$WORK/flood.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q full "$WORK/flood.out" || echo never >>"$WORK/never-full"
  client_run "$2"
  stop_pid "$FLOOD_PID"
  FLOOD_PID=
}

# summary <file>: "answered within-2s median-ms slowest-ms" of the waits.
summary() {
  python3 - "$1" <<'PY'
import statistics, sys
rows = open(sys.argv[1]).read().split()
waits = [float(r) for r in rows if r != "none"]
within = sum(1 for w in waits if w <= 2.0)
median = statistics.median(waits) * 1000 if waits else float("nan")
slowest = max(waits) * 1000 if waits else float("nan")
print(len(waits), within, "%.1f" % median, "%.1f" % slowest)
PY
}

echo "GET /api/me from a valid client at another address, $REQUESTS requests one after another" \
  "per run, each on a new connection, $ROUNDS alternated rounds of the client alone and under" \
  "abuse per case, rate limit as shipped, $(nproc) cores, load average $(load_average)"
row='%-6s %-24s %9s %8s %10s %9s   %9s %8s %10s %9s %7s %8s  %s\n'
# shellcheck disable=SC2059  # the format is ours
printf "$row" limit abuse answered "<= 2 s" "median ms" "max ms" answered "<= 2 s" \
  "median ms" "max ms" ratio "peak MiB" "load before"
# shellcheck disable=SC2059
printf "$row" "" "" "(alone," "of $((REQUESTS * ROUNDS)))" "" "" "(under" "abuse)" "" "" "" "" ""
verdicts=()
for limit in 256 1024; do
  for pattern in slow-heads slow-readers slow-bodies-x2 slow-bodies-x59 get-bodies-x59 \
    trickle-x8+16 trickle-x10 trickle-x60; do
    load=$(load_average)
    : >"$WORK/alone"
    : >"$WORK/abused"
    rm -f "$WORK/never-full"
    start_server "$limit"
    for round in $(seq 1 "$ROUNDS"); do
      if ((round % 2)); then
        client_run "$WORK/alone"
        abused_run "$pattern" "$WORK/abused"
      else
        abused_run "$pattern" "$WORK/abused"
        client_run "$WORK/alone"
      fi
    done
    peak=$(awk '/^VmHWM:/ { print int($2 / 1024) }' "/proc/$SERVER_PID/status" 2>/dev/null || echo "?")
    stop_server
    read -r b_answered b_within b_median b_max < <(summary "$WORK/alone")
    read -r a_answered a_within a_median a_max < <(summary "$WORK/abused")
    ratio=$(python3 -c "print(f'{$a_median / $b_median:.2f}')" 2>/dev/null || echo nan)
    label=$pattern
    [ -e "$WORK/never-full" ] && label="$pattern (NOT FULL)"
    # shellcheck disable=SC2059
    printf "$row" "$limit" "$label" "$b_answered" "$b_within" "$b_median" "$b_max" \
      "$a_answered" "$a_within" "$a_median" "$a_max" "$ratio" "$peak" "$load"
    if [ -e "$WORK/never-full" ]; then
      verdicts+=(NOT-FULL)
    elif [ "$a_within" = "$((REQUESTS * ROUNDS))" ]; then
      verdicts+=(ok)
    else
      verdicts+=(MISSED)
    fi
  done
done
echo "every answer under abuse within 2 s: ${verdicts[*]} (ratio = median under abuse / median" \
  "alone; NOT-FULL: the flood never filled the table, so the row shows nothing; load average" \
  "afterwards $(load_average))"
# A row that missed, or showed nothing, fails the bench.
for verdict in "${verdicts[@]}"; do
  [ "$verdict" = ok ] || exit 1
done
