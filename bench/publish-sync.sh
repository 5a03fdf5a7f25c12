#!/usr/bin/env bash
# Push and sync of a build folder (by default 512 MiB: half log-like text,
# half random bytes, no file twice) through a local S3-compatible server
# (moto), each figure the median of alternated pairs beside a baseline
# measured in this run on the same bytes (see bench/lib/pairs.sh):
#   push      against `zstd -12 -T0` compressing the same bytes (goal: at most
#             1.5x); each push into an empty bucket
#   sync      into an empty folder, from the bucket and through presigned
#             links: time against `aws s3 cp --recursive` of the same chunk
#             objects; peak memory against the 256 MiB chunk cache + 64 MiB
#   re-sync   of the unchanged install against `b3sum` reading and hashing it
# Sizes: BENCH_TEXT_MIB and BENCH_RANDOM_MIB (256 each); BENCH_ROUNDS pairs
# for each figure (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/pairs.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
DRIVER=$BUILD_DIR/bench/varn-bench-publish
TEXT_MIB=${BENCH_TEXT_MIB:-256}
RANDOM_MIB=${BENCH_RANDOM_MIB:-256}
ROUNDS=${BENCH_ROUNDS:-5}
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
PAIR_LOG=$WORK/pair.log

# Peak resident memory of one run in KiB.
peakOf() {
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null
  awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt"
}

# push against zstd -12 -T0 over the same bytes
round=0
pushPrepare() {
  if [ "$1" = ours ]; then
    round=$((round + 1))
    export VARN_S3_BUCKET=push-$round
    "$PY" testing/s3util.py "$ENDPOINT" "$VARN_S3_BUCKET" mb
  fi
}
pushOurs() { "$DRIVER" push "$WORK/build" bench; }
zstdPeer() { find "$WORK/build" -type f -print0 | sort -z | xargs -0 cat | zstd -12 -T0 -q -c >/dev/null; }
pairs "$ROUNDS" pushPrepare pushOurs zstdPeer
pair_report "push" "the engine" "zstd -12 -T0 of the same bytes" "<= 1.50"
export VARN_S3_BUCKET=bench
echo "  push peak $(( $(peakOf "$DRIVER" push "$WORK/build" bench) / 1024 )) MiB (into an empty bucket)"

# sync into an empty folder against aws s3 cp --recursive of the same chunk objects
emptyInstall() { rm -rf "$WORK/install" "$WORK/copy"; }
syncOurs() { "$DRIVER" sync bench "$WORK/install"; }
linksOurs() { "$DRIVER" sync bench "$WORK/install" --links; }
awsPeer() { aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet s3://bench/chunks/ "$WORK/copy"; }
LIMIT=$((256 + 64))
pairs "$ROUNDS" emptyInstall syncOurs awsPeer
pair_report "sync into an empty folder" "the engine" "aws s3 cp of the same chunk objects"
emptyInstall
echo "  sync peak $(( $(peakOf "$DRIVER" sync bench "$WORK/install") / 1024 )) MiB (limit ${LIMIT} MiB)"
cmp -s <(cd "$WORK/build" && find . -type f -print0 | sort -z | xargs -0 b3sum) \
       <(cd "$WORK/install" && find . -type f -print0 | sort -z | xargs -0 b3sum) ||
  { echo "sync: the install differs from the build" >&2; exit 1; }

# the same through presigned links
pairs "$ROUNDS" emptyInstall linksOurs awsPeer
pair_report "sync through presigned links" "the engine" "aws s3 cp of the same chunk objects"
emptyInstall
echo "  sync through presigned links peak $(( $(peakOf "$DRIVER" sync bench "$WORK/install" --links) / 1024 )) MiB"

# re-sync of the unchanged install against reading and hashing it once
b3sumInstall() { find "$WORK/install" -type f -print0 | xargs -0 b3sum >/dev/null; }
pairs "$ROUNDS" pair_nothing syncOurs b3sumInstall
pair_report "re-sync" "the engine" "b3sum of the install"
echo "  re-sync peak $(( $(peakOf "$DRIVER" sync bench "$WORK/install") / 1024 )) MiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
