#!/usr/bin/env bash
# The desktop client's GUI thread and start-up, each figure beside a baseline
# measured in this run:
#   the gaps between two ticks of a 10 ms timer on the GUI thread while the
#     scheduler runs a whole-file sync (BENCH_WENDLE_MIB, default 1024) and a
#     Varn sync (BENCH_VARN_MIB, default 1024), with 200 subscriptions in the
#     configuration, with the Subscriptions page showing the syncing
#     subscription (and once more with the History page showing the running
#     row of the Varn sync), against the same timer on the idle window for as
#     long (goal: longest gap < 50 ms)
#   the download history's size walk of a 10,000-file install against
#     `du -sb` on the same folder (goal: < 50 ms)
#   start-up of the real quillbeck-client with an empty configuration to its
#     icon drawn in a system tray (trayer under Xvfb), against a bare Qt
#     program that shows one tray icon, in alternated pairs (BENCH_TRAY_PAIRS,
#     default 15), on the machine as it is and again with one busy loop per
#     core beside it; the median of the pairs' ratios (goal: < 1.5 both
#     times), and the resident memory of each after a second in the tray
#
#   desktop-client.sh start   measures only the start-up
# Every goal is judged (bench/lib/goals.sh); the bench ends with exit code 1
# when one is missed. The programs are measured as they are built: the
# script builds nothing (a build started here would run beside what it
# measures).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/goals.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
DRIVER=$BUILD_DIR/bench/qb-desktop-bench
DAEMON=$BUILD_DIR/server/quillbeckd
VARN=$BUILD_DIR/quillbeck-varn/quillbeck-varn
WENDLE_MIB=${BENCH_WENDLE_MIB:-1024}
VARN_MIB=${BENCH_VARN_MIB:-1024}
PY=${QB_PYTHON:-python3}
# BENCH_CLIENT measures another build of the client (an older one, say).
CLIENT=${BENCH_CLIENT:-$BUILD_DIR/client/quillbeck-client}
BARE=$BUILD_DIR/bench/qb-bare-tray
WATCH=$BUILD_DIR/bench/qb-tray-watch
ONLY_START=
[ "${1:-}" = start ] && ONLY_START=1
for program in "$DRIVER" "$DAEMON" "$VARN" "$CLIENT" "$BARE" "$WATCH"; do
  [ -x "$program" ] || { echo "desktop bench: $program is not built (scripts/build.sh)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qb-bench-desktop.XXXXXX)
goals_start "$WORK"
DAEMON_PID=
XVFB_PID=
TRAYER_PID=
BUSY_PIDS=()
cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null || true
  for pid in "${BUSY_PIDS[@]}" $TRAYER_PID $XVFB_PID; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  "$PY" testing/moto_fixture.py stop "$WORK/moto" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The start-up to the tray icon, in pairs of one start of the client and one
# of the bare program, each pair in the other order than the one before.
# Every start has homes and a configuration folder of its own, empty.
tray_round() {
  local name=$1 pairs=${BENCH_TRAY_PAIRS:-15} i order home client bare
  : >"$WORK/$name.ratios"
  : >"$WORK/$name.client"
  : >"$WORK/$name.bare"
  for i in $(seq 1 "$pairs"); do
    for order in client bare; do
      if [ $((i % 2)) -eq 0 ]; then order=$([ "$order" = client ] && echo bare || echo client); fi
      home=$WORK/homes/$name-$i-$order
      mkdir -p "$home/run" "$home/cfg"
      chmod 700 "$home/run"
      local -a env=(env -u QUILLBECK_CONFIG_DIR -u LOCALAPPDATA HOME="$home" DISPLAY="$TRAY_DISPLAY"
        QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config"
        XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache")
      if [ "$order" = client ]; then
        client=$("${env[@]}" "$WATCH" --idle-ms 1000 "$CLIENT" --config-dir "$home/cfg")
        echo "$client" >>"$WORK/$name.client"
      else
        bare=$("${env[@]}" "$WATCH" --idle-ms 1000 "$BARE")
        echo "$bare" >>"$WORK/$name.bare"
      fi
      rm -rf "$home"
    done
    awk -v a="$(sed -n 's/.*tray_ms=\([^ ]*\).*/\1/p' <<<"$client")" \
      -v b="$(sed -n 's/.*tray_ms=\([^ ]*\).*/\1/p' <<<"$bare")" \
      'BEGIN { printf "%.3f\n", a / b }' >>"$WORK/$name.ratios"
  done
  local client_ms bare_ms ratio client_rss bare_rss
  client_ms=$(sed -n 's/.*tray_ms=\([^ ]*\).*/\1/p' "$WORK/$name.client" | median)
  bare_ms=$(sed -n 's/.*tray_ms=\([^ ]*\).*/\1/p' "$WORK/$name.bare" | median)
  ratio=$(median <"$WORK/$name.ratios")
  client_rss=$(sed -n 's/.*rss_kib=\([^ ]*\).*/\1/p' "$WORK/$name.client" | median)
  bare_rss=$(sed -n 's/.*rss_kib=\([^ ]*\).*/\1/p' "$WORK/$name.bare" | median)
  printf 'start-up to the tray icon, %s (%s pairs, load %s on %s cores): client %s ms   bare Qt tray %s ms   median ratio %s (%s)\n' \
    "$name" "$pairs" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" "$client_ms" "$bare_ms" "$ratio" \
    "$(goal_text "start-up to the tray icon, $name" "$ratio" "< 1.5")"
  printf 'memory in the tray a second after the start, %s: client %s MiB   bare Qt tray %s MiB   ratio %s\n' \
    "$name" "$((client_rss / 1024))" "$((bare_rss / 1024))" \
    "$(awk -v a="$client_rss" -v b="$bare_rss" 'BEGIN { printf "%.2f", a / b }')"
}

measure_tray_start() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do grep -q . "$WORK/display" 2>/dev/null && break; sleep 0.1; done
  TRAY_DISPLAY=:$(head -1 "$WORK/display")
  DISPLAY=$TRAY_DISPLAY trayer --edge top --align right --widthtype request --height 28 \
    --SetDockType true >/dev/null 2>&1 &
  TRAYER_PID=$!
  for _ in $(seq 100); do
    DISPLAY=$TRAY_DISPLAY xdotool search --class trayer >/dev/null 2>&1 && break
    sleep 0.1
  done
  tray_round quiet
  local i
  for i in $(seq 1 "$(nproc)"); do
    sh -c 'while :; do :; done' &
    BUSY_PIDS+=($!)
  done
  tray_round loaded
  kill "${BUSY_PIDS[@]}" 2>/dev/null || true
  wait "${BUSY_PIDS[@]}" 2>/dev/null || true
  BUSY_PIDS=()
}

if [ -n "$ONLY_START" ]; then
  measure_tray_start
  goals_end
  exit 0
fi
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$WORK/xdg-config XDG_DATA_HOME=$WORK/xdg-data
export XDG_RUNTIME_DIR=$WORK/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QUILLBECK_CONFIG_DIR=$WORK/config
mkdir -p "$QUILLBECK_CONFIG_DIR"

# The server, its bucket on moto, and an admin token.
. bench/lib/team-server.sh
start_team_server

# Whole-file build: 20 files of random bytes.
FILE_KIB=$((WENDLE_MIB * 1024 / 20))
mkdir -p "$WORK/wendle"
for i in $(seq -w 1 20); do head -c "$((FILE_KIB * 1024))" /dev/urandom >"$WORK/wendle/part$i.bin"; done
publish_whole_file_build big big-1 "$WORK/wendle"
rm -rf "$WORK/wendle"

# Varn build: random bytes in a few files.
mkdir -p "$WORK/varn"
for i in 1 2 3 4; do head -c "$((VARN_MIB * 256 * 1024))" /dev/urandom >"$WORK/varn/part$i.bin"; done
VARN_S3_ENDPOINT=$ENDPOINT VARN_S3_REGION=us-east-1 VARN_S3_BUCKET=bench VARN_S3_KEY=test \
  VARN_S3_SECRET=test "$VARN" push "$WORK/varn" tool --register "$SERVER" --register-token "$TOKEN" \
  >"$WORK/push.txt" 2>&1 || { cat "$WORK/push.txt" >&2; exit 1; }
rm -rf "$WORK/varn"

# 200 subscriptions: the two measured ones and 198 that sync only on demand.
"$PY" - "$SERVER" "$TOKEN" "$WORK/apps" >"$QUILLBECK_CONFIG_DIR/config.json" <<'PYEOF'
import json, sys
server, token, apps = sys.argv[1:]
subs = [{"name": "big", "server": server, "channel": "big", "dir": apps + "/big", "token": token,
         "interval_seconds": 0},
        {"name": "tool", "server": server, "channel": "tool", "dir": apps + "/tool", "token": token,
         "interval_seconds": 0, "engine": "varn"}]
for i in range(198):
    subs.append({"name": "other-%03d" % i, "server": server, "channel": "other-%03d" % i,
                 "dir": apps + "/other-%03d" % i, "token": token, "interval_seconds": 0})
print(json.dumps({"schema_version": 2, "servers": [{"server": server, "token": token, "install_root": ""}],
                  "subscriptions": subs}, indent=2))
PYEOF
echo "whole-file build: 20 files, $WENDLE_MIB MiB; Varn build: $VARN_MIB MiB; 200 subscriptions; $(nproc) cores"

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# Each sync beside the idle window measured for as long as the sync took, on
# the same (shared) machine.
for run in big:subscriptions tool:subscriptions tool:history; do
  sub=${run%%:*}
  page=${run##*:}
  LINE=$("$DRIVER" stall "$sub" 0 "$page")
  SECONDS_TAKEN=$(( $(field ticks "$LINE") / 100 + 1 ))
  IDLE=$("$DRIVER" stall - "$SECONDS_TAKEN" "$page")
  MAX=$(field max_ms "$LINE")
  IDLE_MAX=$(field max_ms "$IDLE")
  VERDICT=$(goal_text "longest gap, sync of $sub ($page), ms" "$MAX" "< 50")
  printf '%-30s %s\n%-30s %s\n  longest gap / idle longest gap: %s (longest gap in ms, %s)\n' \
    "sync of $sub ($page):" "$LINE" "idle, ${SECONDS_TAKEN} s:" "$IDLE" \
    "$(awk -v a="$MAX" -v b="$IDLE_MAX" 'BEGIN { printf "%.2f", a / b }')" "$VERDICT"
done
# The size walk after a download, on a fresh 10,000-file install.
mkdir -p "$WORK/walk"
"$PY" - "$WORK/walk" <<'PYEOF'
import os, sys
root = sys.argv[1]
for i in range(10000):
    folder = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d" % i), "wb") as f:
        f.write(b"x" * (i % 4096))
PYEOF
WALK=$("$DRIVER" walk "$WORK/walk")
DU_START=$(date +%s%N)
DU_BYTES=$(du -sb --apparent-size "$WORK/walk" | cut -f1)
DU_MS=$(awk -v a="$DU_START" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
WALK_MS=$(field walk_ms "$WALK")
printf 'size walk of 10,000 files: %s ms (%s bytes)   du -sb: %s ms (%s bytes with folders)   ratio %s (in ms, %s)\n' \
  "$WALK_MS" "$(field bytes "$WALK")" "$DU_MS" "$DU_BYTES" \
  "$(awk -v a="$WALK_MS" -v b="$DU_MS" 'BEGIN { printf "%.2f", a / b }')" \
  "$(goal_text "size walk of 10,000 files, ms" "$WALK_MS" "< 50")"
echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

measure_tray_start
goals_end
