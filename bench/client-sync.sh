#!/usr/bin/env bash
# Syncs through the client core against the real quillbeckd, each figure
# beside a baseline measured in this run on the same bytes:
#   whole-file `quillbeck sync` of a build of BENCH_WENDLE_FILES files
#     (default 20; BENCH_WENDLE_MIB in all, default 1024) into an empty folder
#     against curl fetching the same files one after another, in
#     BENCH_ROUNDS (default 5) interleaved pairs so that both see the same
#     load, each pair giving one ratio and the median of them the figure
#     (goal: throughput at least 0.8 of curl's; peak memory under 64 MiB)
#   Varn sync into an empty folder (BENCH_VARN_MIB, default 256) against
#     `quillbeck-varn sync` of the same build (goal: at most 1.1x)
#   quick self-heal check of the up-to-date install against `b3sum` of it
#     (goal: at most 2x)
#   100 forced syncs of one subscription: peak memory of the 100th run within
#     5% of the 10th's, threads flat
# Every goal is judged (bench/lib/goals.sh); the bench ends with exit code 1
# when one is missed. BENCH_ONLY=whole-file stops after the first figure; QB_CLI names another
# quillbeck program to measure (an older build, say). The programs are
# measured as they are built: the script builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/goals.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
DRIVER=$BUILD_DIR/bench/qb-client-sync-bench
CLI=${QB_CLI:-$BUILD_DIR/cli/quillbeck}
DAEMON=$BUILD_DIR/server/quillbeckd
VARN=$BUILD_DIR/quillbeck-varn/quillbeck-varn
WENDLE_MIB=${BENCH_WENDLE_MIB:-1024}
WENDLE_FILES=${BENCH_WENDLE_FILES:-20}
ROUNDS=${BENCH_ROUNDS:-5}
VARN_MIB=${BENCH_VARN_MIB:-256}
PY=${QB_PYTHON:-python3}
for program in "$DRIVER" "$CLI" "$DAEMON" "$VARN"; do
  [ -x "$program" ] || { echo "$program is not built - build it first (scripts/build.sh)" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/qb-bench-client.XXXXXX)
goals_start "$WORK"
DAEMON_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null || true
  "$PY" testing/moto_fixture.py stop "$WORK/moto" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Runs a command under /usr/bin/time -v; sets WALL (seconds) and PEAK (KiB).
measure() {
  local out=$WORK/time.txt
  /usr/bin/time -v -o "$out" "$@" >"$WORK/driver.txt" 2>>"$WORK/driver.err" || { cat "$WORK/driver.txt" "$out" >&2; exit 1; }
  WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
         for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$out")
  PEAK=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out")
}
same_tree() {
  cmp -s <(cd "$1" && find . -type f -print0 | sort -z | xargs -0 b3sum) \
         <(cd "$2" && find . -type f -print0 | sort -z | xargs -0 b3sum) ||
    { echo "the install in $2 differs from $1" >&2; exit 1; }
}

# The server, its bucket on moto, and an admin token.
. bench/lib/team-server.sh
start_team_server

# Whole-file build: files of random bytes.
FILE_KIB=$((WENDLE_MIB * 1024 / WENDLE_FILES))
mkdir -p "$WORK/wendle"
for i in $(seq -w 1 "$WENDLE_FILES"); do
  head -c "$((FILE_KIB * 1024))" /dev/urandom >"$WORK/wendle/part$i.bin"
done
publish_whole_file_build big big-1 "$WORK/wendle"
echo "whole-file build: $WENDLE_FILES files, $WENDLE_MIB MiB; Varn build: $VARN_MIB MiB; $(nproc) cores"

FETCH=()
for f in "$WORK"/wendle/*; do
  FETCH+=(-o "$WORK/curl/$(basename "$f")" "$SERVER/api/builds/big-1/files?path=$(basename "$f")")
done
export QUILLBECK_CONFIG_DIR=$WORK/config
"$CLI" subscribe "$SERVER" big --dir "$WORK/apps/big" --token "$TOKEN" >/dev/null
# Each round one pair, both into an empty folder: curl and quillbeck, the
# one that goes first changing from round to round.
run_curl() {
  rm -rf "$WORK/curl"
  mkdir -p "$WORK/curl"
  measure curl -sf -H "$AUTH" "${FETCH[@]}"
  CURL_WALL=$WALL
}
run_sync() {
  rm -rf "$WORK/apps"
  measure "$CLI" sync --name big
  same_tree "$WORK/wendle" "$WORK/apps/big"
  SYNC_WALL=$WALL
  SYNC_PEAK=$PEAK
  if [ "$PEAK" -gt "$PEAK_MAX" ]; then PEAK_MAX=$PEAK; fi
}
RATIOS=(); PEAK_MAX=0
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then run_curl; run_sync; else run_sync; run_curl; fi
  RATIOS+=("$(ratio "$CURL_WALL" "$SYNC_WALL")")
  echo "  round $round: curl ${CURL_WALL} s, quillbeck sync ${SYNC_WALL} s, ratio ${RATIOS[-1]}, sync peak $((SYNC_PEAK / 1024)) MiB, load $(cut -d' ' -f1 /proc/loadavg)"
done
unset QUILLBECK_CONFIG_DIR
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
R=$(median "${RATIOS[@]}")
echo "whole-file sync against curl one file after another: throughput ratio $R (median of $ROUNDS interleaved pairs; $(goal_text "whole-file sync throughput" "$R" ">= 0.80"))   peak $((PEAK_MAX / 1024)) MiB ($(goal_text "whole-file sync peak memory, MiB" "$((PEAK_MAX / 1024))" "< 64"))   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$WORK/apps" "$WORK/wendle" "$WORK/curl"
if [ "${BENCH_ONLY:-}" = whole-file ]; then goals_end; exit 0; fi

# Varn build: half text-like, half random.
mkdir -p "$WORK/varn/bin" "$WORK/varn/data"
head -c "$((VARN_MIB * 512 * 1024))" /dev/urandom >"$WORK/varn/bin/random.bin"
head -c "$((VARN_MIB * 512 * 1024))" < <(yes "2025-01-01T00:00:00Z info something happened in the bench build, line for line") \
  >"$WORK/varn/data/log.txt"
VARN_S3_ENDPOINT=$ENDPOINT VARN_S3_REGION=us-east-1 VARN_S3_BUCKET=bench VARN_S3_KEY=test \
  VARN_S3_SECRET=test "$VARN" push "$WORK/varn" tool --register "$SERVER" --register-token "$TOKEN" \
  >"$WORK/push.txt" 2>&1 || { cat "$WORK/push.txt" >&2; exit 1; }
measure "$VARN" sync tool "$WORK/varn-tool" --descriptor-url "$SERVER/api/varn/sync/tool" --token "$TOKEN"
BASE=$WALL
rm -rf "$WORK/varn-tool"
measure "$DRIVER" "$SERVER" tool "$WORK/apps/tool" "$TOKEN"
same_tree "$WORK/varn" "$WORK/apps/tool"
R=$(ratio "$WALL" "$BASE")
echo "Varn sync: ${WALL} s   quillbeck-varn sync: ${BASE} s   ratio $R ($(goal_text "Varn sync" "$R" "<= 1.10"))   peak $((PEAK / 1024)) MiB"

t0=$(now)
find "$WORK/apps/tool" -type f -print0 | xargs -0 b3sum >/dev/null
B3=$(since "$t0")
measure "$DRIVER" "$SERVER" tool "$WORK/apps/tool" "$TOKEN" --self-heal 1
grep -q " finished " "$WORK/driver.txt"
R=$(ratio "$WALL" "$B3")
echo "up-to-date check (quick self-heal): ${WALL} s   b3sum of the install: ${B3} s   ratio $R ($(goal_text "up-to-date check" "$R" "<= 2.00"))"
rm -rf "$WORK/apps" "$WORK/varn"

# 100 forced syncs of one small subscription in one process.
mkdir -p "$WORK/small"
for i in $(seq 1 20); do head -c 262144 /dev/urandom >"$WORK/small/f$i.bin"; done
publish_whole_file_build small small-1 "$WORK/small"
"$DRIVER" "$SERVER" small "$WORK/apps/small" "$TOKEN" --repeat 100 --force >"$WORK/runs.txt"
read -r PEAK10 PEAK100 THREADS10 THREADS100 < <(awk '$2 == 10 || $2 == 100 {
       split($5, p, "="); split($6, t, "="); peak[$2] = p[2]; threads[$2] = t[2] }
     END { print peak[10] + 0, peak[100] + 0, threads[10] + 0, threads[100] + 0 }' "$WORK/runs.txt")
R=$(awk -v a="$PEAK100" -v b="$PEAK10" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }')
echo "100 syncs: peak of run 10 $PEAK10 KiB, of run 100 $PEAK100 KiB, ratio $R ($(goal_text "peak of run 100 / run 10" "$R" "<= 1.05")); threads $THREADS10 -> $THREADS100 ($(goal_text "threads of run 100" "$THREADS100" "<= $THREADS10"))"
goals_end
