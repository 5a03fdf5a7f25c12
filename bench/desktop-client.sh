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
#   start-up to a shown window and idle memory of the client's window against
#     a bare QApplication with one QMainWindow (goals: < 500 ms, < 80 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_BUILD_DIR:-build}
DRIVER=$BUILD_DIR/bench/qb-desktop-bench
DAEMON=$BUILD_DIR/server/quillbeckd
VARN=$BUILD_DIR/quillbeck-varn/quillbeck-varn
WENDLE_MIB=${BENCH_WENDLE_MIB:-1024}
VARN_MIB=${BENCH_VARN_MIB:-1024}
PY=${QB_PYTHON:-python3}
for t in qb-desktop-bench quillbeckd quillbeck-varn; do
  cmake --build "$BUILD_DIR" --target "$t" >/dev/null
done

WORK=$(mktemp -d /tmp/qb-bench-desktop.XXXXXX)
DAEMON_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null || true
  "$PY" testing/moto_fixture.py stop "$WORK/moto" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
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
  VERDICT=$(awk -v m="$MAX" 'BEGIN { print (m < 50 ? "ok" : "OVER") }')
  printf '%-30s %s\n%-30s %s\n  longest gap / idle longest gap: %s (goal: longest gap < 50 ms: %s)\n' \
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
printf 'size walk of 10,000 files: %s ms (%s bytes)   du -sb: %s ms (%s bytes with folders)   ratio %s (goal: < 50 ms: %s)\n' \
  "$WALK_MS" "$(field bytes "$WALK")" "$DU_MS" "$DU_BYTES" \
  "$(awk -v a="$WALK_MS" -v b="$DU_MS" 'BEGIN { printf "%.2f", a / b }')" \
  "$(awk -v m="$WALK_MS" 'BEGIN { print (m < 50 ? "ok" : "OVER") }')"
echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for mode in full bare; do
  : >"$WORK/$mode.txt"
  for _ in 1 2 3 4 5; do "$DRIVER" start "$mode" >>"$WORK/$mode.txt"; done
done
FULL_MS=$(sed -n 's/.*shown_ms=\([^ ]*\).*/\1/p' "$WORK/full.txt" | median)
BARE_MS=$(sed -n 's/.*shown_ms=\([^ ]*\).*/\1/p' "$WORK/bare.txt" | median)
FULL_RSS=$(sed -n 's/.*rss_kib=\([^ ]*\).*/\1/p' "$WORK/full.txt" | median)
BARE_RSS=$(sed -n 's/.*rss_kib=\([^ ]*\).*/\1/p' "$WORK/bare.txt" | median)
echo "start-up to a shown window (median of 5): client ${FULL_MS} ms   bare QMainWindow ${BARE_MS} ms   ratio $(awk -v a="$FULL_MS" -v b="$BARE_MS" 'BEGIN { printf "%.2f", a / b }') (goal: client < 500 ms)"
echo "idle memory after start-up: client $((FULL_RSS / 1024)) MiB   bare QMainWindow $((BARE_RSS / 1024)) MiB   ratio $(awk -v a="$FULL_RSS" -v b="$BARE_RSS" 'BEGIN { printf "%.2f", a / b }') (goal: client < 80 MiB)"
