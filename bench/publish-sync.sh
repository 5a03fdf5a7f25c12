#!/usr/bin/env bash
# Push and sync of a build folder (by default 512 MiB: half log-like text,
# half random bytes) through a local S3-compatible server (moto), each beside
# a baseline measured in this run on the same bytes:
#   push      against `zstd -12 -T0` compressing the same bytes (goal: at most 1.5x)
#   sync      into an empty folder: time against `aws s3 cp --recursive` of the
#             same files; peak memory against the 256 MiB chunk cache + 64 MiB
#   re-sync   of the unchanged install against `b3sum` reading and hashing it
# Sizes: BENCH_TEXT_MIB and BENCH_RANDOM_MIB (256 each).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_BUILD_DIR:-build}
DRIVER=$BUILD_DIR/bench/varn-bench-publish
TEXT_MIB=${BENCH_TEXT_MIB:-256}
RANDOM_MIB=${BENCH_RANDOM_MIB:-256}
PY=${QB_PYTHON:-python3}
[ -x "$DRIVER" ] || cmake --build "$BUILD_DIR" --target varn-bench-publish >/dev/null

WORK=$(mktemp -d /tmp/qb-bench-publish.XXXXXX)
STATE=$WORK/moto
cleanup() {
  "$PY" testing/moto_fixture.py stop "$STATE" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
"$PY" testing/moto_fixture.py start "$STATE" >/dev/null
ENDPOINT=$(cat "$STATE/endpoint")
export VARN_S3_ENDPOINT=$ENDPOINT VARN_S3_REGION=us-east-1 VARN_S3_BUCKET=bench
export VARN_S3_KEY=test VARN_S3_SECRET=test
export AWS_ACCESS_KEY_ID=test AWS_SECRET_ACCESS_KEY=test AWS_DEFAULT_REGION=us-east-1
"$PY" testing/s3util.py "$ENDPOINT" bench mb

"$DRIVER" gen "$WORK/build" "$TEXT_MIB" "$RANDOM_MIB"
BYTES=$(du -sb "$WORK/build" | cut -f1)
echo "build folder: $((BYTES / 1048576)) MiB (${TEXT_MIB} MiB text, ${RANDOM_MIB} MiB random), $(nproc) cores"

now() { date +%s.%N; }
# Runs a command under /usr/bin/time -v; sets WALL (seconds) and PEAK (KiB).
measure() {
  local out=$WORK/time.txt
  /usr/bin/time -v -o "$out" "$@"
  WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
         for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$out")
  PEAK=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# push against zstd -12 -T0 over the same bytes
t0=$(now)
find "$WORK/build" -type f -print0 | sort -z | xargs -0 cat | zstd -12 -T0 -q -c >/dev/null
t1=$(now)
ZSTD=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
measure "$DRIVER" push "$WORK/build" bench
PUSH=$WALL
echo "push:    ${PUSH} s   zstd -12 -T0: ${ZSTD} s   ratio $(ratio "$PUSH" "$ZSTD") (goal <= 1.50)   peak $((PEAK / 1024)) MiB"

# sync into an empty folder against aws s3 cp --recursive of the same files
aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet "$WORK/build" s3://bench/raw/
t0=$(now)
aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet s3://bench/raw/ "$WORK/copy"
t1=$(now)
CP=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
rm -rf "$WORK/copy"
measure "$DRIVER" sync bench "$WORK/install"
SYNC=$WALL
LIMIT=$((256 + 64))
echo "sync:    ${SYNC} s   aws s3 cp --recursive: ${CP} s   ratio $(ratio "$SYNC" "$CP")   peak $((PEAK / 1024)) MiB (limit ${LIMIT} MiB)"
cmp -s <(cd "$WORK/build" && find . -type f -print0 | sort -z | xargs -0 b3sum) \
       <(cd "$WORK/install" && find . -type f -print0 | sort -z | xargs -0 b3sum) ||
  { echo "sync: the install differs from the build" >&2; exit 1; }

# the same through presigned links
rm -rf "$WORK/install"
measure "$DRIVER" sync bench "$WORK/install" --links
echo "sync through presigned links: ${WALL} s   ratio $(ratio "$WALL" "$CP")   peak $((PEAK / 1024)) MiB"

# re-sync of the unchanged install against reading and hashing it once
t0=$(now)
find "$WORK/install" -type f -print0 | xargs -0 b3sum >/dev/null
t1=$(now)
B3=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
measure "$DRIVER" sync bench "$WORK/install"
echo "re-sync: ${WALL} s   b3sum of the install: ${B3} s   ratio $(ratio "$WALL" "$B3")   peak $((PEAK / 1024)) MiB"
