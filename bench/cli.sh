#!/usr/bin/env bash
# The command-line client against baselines measured in this run on the same
# data:
#   `quillbeck --json subscriptions` over a config.json of 1,000
#     subscriptions against python3 loading and printing the same file with
#     its json module (hyperfine; goal: at most 2x)
#   `quillbeck sync` of 20 up-to-date subscriptions on one quillbeckd against
#     20 sequential curl requests of the same channel pointers (goal: at most
#     1.5x)
#   `quillbeck push` of a 1 GiB folder of 20 files (one of 512 MiB) against
#     curl -T uploading the same files one after another to the same routes,
#     then finalize and promote (goal: throughput at least 0.8 of curl's;
#     quillbeck's peak memory under 64 MiB); after every push the server
#     holds the build with the folder's files, byte for byte, and the
#     channel names it
# Every goal is judged (bench/lib/goals.sh); the bench ends with exit code 1
# when one is missed. The programs are measured as they are built: the
# script builds nothing (a build started here would run beside what it
# measures, in the folder it measures).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/goals.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
DAEMON=$BUILD_DIR/server/quillbeckd
PY=${QB_PYTHON:-python3}
for program in "$BUILD_DIR/cli/quillbeck" "$DAEMON"; do
  [ -x "$program" ] || { echo "cli bench: $program is not built (scripts/build.sh)" >&2; exit 1; }
done
for tool in hyperfine curl; do
  command -v "$tool" >/dev/null || { echo "cli bench: $tool is missing" >&2; exit 1; }
done
CLI=$(realpath "$BUILD_DIR/cli/quillbeck")

WORK=$(mktemp -d /tmp/qb-bench-cli.XXXXXX)
goals_start "$WORK"
DAEMON_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The mean of a hyperfine JSON export, in seconds.
mean() { "$PY" -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }

# 1. Listing 1,000 subscriptions.
mkdir -p "$WORK/list"
"$PY" - "$WORK/list/config.json" <<'PYEOF'
import json, sys
subs = [{"name": "game-%04d" % i, "server": "https://team%d.example" % (i % 7),
         "channel": "channel-%04d" % i, "dir": "/home/user/Quillbeck-Builds/channel-%04d" % i,
         "interval_seconds": 60 + i, "self_heal": i % 3 - 1, "token": "tok-%040d" % i,
         "admin_launch_targets": [{"label": "Game", "exe": "bin/game", "args": "-windowed",
                                   "primary": True}]}
        for i in range(1000)]
json.dump({"schema_version": 2, "subscriptions": subs}, open(sys.argv[1], "w"), indent=2)
PYEOF
export QUILLBECK_CONFIG_DIR=$WORK/list
hyperfine -N --warmup 5 --runs 50 --export-json "$WORK/list-cli.json" \
  "$CLI --json subscriptions" >/dev/null
hyperfine -N --warmup 5 --runs 50 --export-json "$WORK/list-py.json" \
  "$PY -c \"import json; print(json.dumps(json.load(open('$WORK/list/config.json')), separators=(',', ':')))\"" >/dev/null
CLI_S=$(mean "$WORK/list-cli.json"); PY_S=$(mean "$WORK/list-py.json")
R=$(ratio "$CLI_S" "$PY_S")
printf 'subscriptions --json, 1000 entries: quillbeck %.1f ms, python3 json %.1f ms, ratio %sx (%s)\n' \
  "$(awk -v s="$CLI_S" 'BEGIN{print s*1000}')" "$(awk -v s="$PY_S" 'BEGIN{print s*1000}')" \
  "$R" "$(goal_text "subscriptions --json" "$R" "<= 2")"

# 2. Syncing 20 up-to-date subscriptions.
DATA=$WORK/data
"$DAEMON" user create bench --role admin --data-dir "$DATA" >/dev/null
TOKEN=$("$DAEMON" token create bench-token --user bench --data-dir "$DATA" | awk 'NF == 1 {print $1}' | tail -1)
PORT=$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$DAEMON" --bind 127.0.0.1 --port "$PORT" --data-dir "$DATA" --rate-limit off >"$WORK/daemon.log" 2>&1 &
DAEMON_PID=$!
SERVER=http://127.0.0.1:$PORT
for _ in $(seq 100); do curl -sf "$SERVER/api/version" >/dev/null && break; sleep 0.1; done
AUTH="Authorization: Bearer $TOKEN"
head -c 65536 /dev/urandom >"$WORK/file.bin"
export QUILLBECK_CONFIG_DIR=$WORK/sync
for i in $(seq -w 1 20); do
  curl -sf -X POST -H "$AUTH" "$SERVER/api/channels/c$i" >/dev/null
  curl -sf -T "$WORK/file.bin" -H "$AUTH" "$SERVER/api/builds/b$i/files?path=bin/file.bin" >/dev/null
  curl -sf -X POST -H "$AUTH" "$SERVER/api/builds/b$i/finalize" >/dev/null
  curl -sf -X POST -H "$AUTH" "$SERVER/api/channels/c$i/promote?build=b$i" >/dev/null
  "$CLI" subscribe "$SERVER" "c$i" --dir "$WORK/installs/c$i" --token "$TOKEN" >/dev/null
done
"$CLI" sync >/dev/null
if "$CLI" sync | grep -qv "up to date\|checking channel"; then
  echo "the 20 subscriptions are not up to date" >&2; exit 1
fi
printf '%s\n' $(seq -w 1 20) >"$WORK/channels.txt"
cat >"$WORK/curl20.sh" <<SHEOF
while read -r i; do curl -sf -H "$AUTH" "$SERVER/api/channels/c\$i" >/dev/null; done <"$WORK/channels.txt"
SHEOF
hyperfine --warmup 3 --runs 30 --export-json "$WORK/sync-cli.json" -N "$CLI sync" >/dev/null
hyperfine --warmup 3 --runs 30 --export-json "$WORK/sync-curl.json" "bash $WORK/curl20.sh" >/dev/null
CLI_S=$(mean "$WORK/sync-cli.json"); CURL_S=$(mean "$WORK/sync-curl.json")
R=$(ratio "$CLI_S" "$CURL_S")
printf 'sync of 20 up-to-date subscriptions: quillbeck %.1f ms, 20 curl requests %.1f ms, ratio %sx (%s)\n' \
  "$(awk -v s="$CLI_S" 'BEGIN{print s*1000}')" "$(awk -v s="$CURL_S" 'BEGIN{print s*1000}')" \
  "$R" "$(goal_text "sync of 20 subscriptions" "$R" "<= 1.5")"

# 3. Pushing a 1 GiB folder of 20 files.
PUSH=$WORK/push
mkdir -p "$PUSH"
head -c $((512 * 1024 * 1024)) /dev/urandom >"$PUSH/big.pak"
for i in $(seq -w 1 19); do
  head -c $(((512 * 1024 * 1024) / 19)) /dev/urandom >"$PUSH/part$i.pak"
done
curl -sf -X POST -H "$AUTH" "$SERVER/api/channels/pushbench" >/dev/null
cat >"$WORK/curlpush.sh" <<SHEOF
set -e
b=\$1
for f in \$(cd "$PUSH" && ls | sort); do
  curl -sf -T "$PUSH/\$f" -H "$AUTH" -H "Content-Type: application/octet-stream" \\
       "$SERVER/api/builds/\$b/files?path=\$f" >/dev/null
done
curl -sf -X POST -H "$AUTH" "$SERVER/api/builds/\$b/finalize" >/dev/null
curl -sf -X POST -H "$AUTH" "$SERVER/api/channels/pushbench/promote?build=\$b" >/dev/null
SHEOF
now() { date +%s.%N; }
# pushed_whole <build>: the server holds the build with exactly the folder's
# files, byte for byte, and the channel names it; otherwise ends the bench.
pushed_whole() {
  local b=$1 f listed
  listed=$(curl -sf -H "$AUTH" "$SERVER/api/builds/$b" |
    "$PY" -c 'import json, sys; print("\n".join(sorted(f["path"] for f in json.load(sys.stdin)["files"])))') ||
    { echo "cli bench: the server has no build $b after the push" >&2; exit 1; }
  [ "$listed" = "$(cd "$PUSH" && ls | LC_ALL=C sort)" ] ||
    { echo "cli bench: build $b lists other files than the pushed folder" >&2; exit 1; }
  for f in $listed; do
    cmp -s "$PUSH/$f" "$DATA/builds/$b/files/$f" ||
      { echo "cli bench: $f of build $b differs from the pushed file" >&2; exit 1; }
  done
  curl -sf -H "$AUTH" "$SERVER/api/channels/pushbench" | grep -q "\"$b\"" ||
    { echo "cli bench: the channel does not name build $b after the push" >&2; exit 1; }
}
CLI_BEST=; CURL_BEST=; PEAK_KB=0; PREV=
for run in 1 2 3; do
  for tool in curl cli; do
    b=$tool-$run
    t0=$(now)
    if [ "$tool" = cli ]; then
      /usr/bin/time -f %M -o "$WORK/rss" env QUILLBECK_TOKEN="$TOKEN" \
        "$CLI" push "$PUSH" --channel pushbench --build "$b" --server "$SERVER" >/dev/null
      kb=$(cat "$WORK/rss"); [ "$kb" -gt "$PEAK_KB" ] && PEAK_KB=$kb
      pushed_whole "$b"
    else
      bash "$WORK/curlpush.sh" "$b"
    fi
    dt=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
    if [ "$tool" = cli ]; then
      CLI_BEST=$(awk -v a="$dt" -v b="${CLI_BEST:-1e9}" 'BEGIN { print (a < b) ? a : b }')
    else
      CURL_BEST=$(awk -v a="$dt" -v b="${CURL_BEST:-1e9}" 'BEGIN { print (a < b) ? a : b }')
    fi
    # Keep the data folder small: only the channel's build stays.
    [ -n "$PREV" ] && curl -sf -X DELETE -H "$AUTH" "$SERVER/api/builds/$PREV" >/dev/null
    PREV=$b
  done
done
R=$(ratio "$CURL_BEST" "$CLI_BEST")
PEAK_MIB=$(awk -v k="$PEAK_KB" 'BEGIN { printf "%.1f", k / 1024 }')
printf 'push of 1 GiB in 20 files: quillbeck %.2f s, curl -T %.2f s, throughput ratio %s (%s); quillbeck peak memory %s MiB (%s)\n' \
  "$CLI_BEST" "$CURL_BEST" "$R" "$(goal_text "push throughput" "$R" ">= 0.8")" \
  "$PEAK_MIB" "$(goal_text "push peak memory, MiB" "$PEAK_MIB" "< 64")"
goals_end
