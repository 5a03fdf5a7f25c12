#!/usr/bin/env bash
# Push and sync of a build folder (by default 512 MiB: half log-like text,
# half random bytes, no file twice) with the shipped quillbeck-varn, its
# conditional manifest write and its push record, through a local
# S3-compatible server (moto); each figure the median of alternated pairs
# beside a baseline measured in this run on the same bytes (see
# bench/lib/pairs.sh):
#   push      against `zstd -12 -T0` compressing the same bytes (goal: at most
#             1.5x); each push into an empty bucket
#   sync      into an empty folder, from the bucket and through a sync
#             descriptor's presigned links: time against `aws s3 cp
#             --recursive` of the same chunk objects; peak memory against the
#             256 MiB chunk cache + 64 MiB
#   re-sync   of the unchanged install against `b3sum` reading and hashing it
# Every push is checked to have left the build whole in its bucket: its
# manifest, every chunk object the manifest names among those the AWS CLI
# lists, and a sync into a fresh folder that gives the build's files byte
# for byte; every sync to have written the build's files, byte for byte.
# Every figure with a goal or a limit is judged (bench/lib/goals.sh); the
# bench ends with exit code 1 when one is missed.
# Sizes: BENCH_TEXT_MIB and BENCH_RANDOM_MIB (256 each); BENCH_ROUNDS pairs
# for each figure (default 5). Nothing is built: QB_BUILD_DIR (default build)
# must hold a built quillbeck-varn.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. bench/lib/pairs.sh
. bench/lib/varn.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
TOOL=$ROOT/$BUILD_DIR/quillbeck-varn/quillbeck-varn
TEXT_MIB=${BENCH_TEXT_MIB:-256}
RANDOM_MIB=${BENCH_RANDOM_MIB:-256}
ROUNDS=${BENCH_ROUNDS:-5}
PY=${QB_PYTHON:-python3}
[ -x "$TOOL" ] || { echo "publish-sync: $TOOL not built (scripts/build.sh)" >&2; exit 1; }
for cmd in zstd b3sum aws openssl; do
  command -v "$cmd" >/dev/null || { echo "publish-sync: $cmd is missing" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qb-bench-publish.XXXXXX)
goals_start "$WORK"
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
unset VARN_CRYPT_KEY VARN_SIGN_KEY VARN_VERIFY_KEY VARN_REGISTER_URL VARN_REGISTER_TOKEN
"$PY" testing/s3util.py "$ENDPOINT" bench mb

# The build: log-like lines that compress to about a fifth, and random
# bytes that do not, in files of 32 MiB, each with bytes of its own.
BUILD=$WORK/build
mkdir -p "$BUILD/text" "$BUILD/bin"
logLines() { # seed
  awk -v seed="$1" 'BEGIN {
    srand(seed)
    split("request chunk upload manifest store bucket client server channel build sync verify hash folder latency", w, " ")
    for (;;) printf "2024-06-%02d %02d:%02d:%02d.%03d [%s] %s %s %s id=%d ms=%d\n",
      1 + int(rand() * 28), int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 1000),
      w[1 + int(rand() * 15)], w[1 + int(rand() * 15)], w[1 + int(rand() * 15)], w[1 + int(rand() * 15)],
      int(rand() * 100000), int(rand() * 256)
  }'
}
fileSizes() { # MiB: the sizes of the 32 MiB files that hold them
  local left=$(($1 * 1048576))
  while ((left > 0)); do
    echo $((left < 33554432 ? left : 33554432))
    left=$((left - 33554432))
  done
}
i=0
for n in $(fileSizes "$TEXT_MIB"); do
  logLines $((i + 1)) | head -c "$n" >"$BUILD/text/log$i.txt" || true
  i=$((i + 1))
done
i=0
for n in $(fileSizes "$RANDOM_MIB"); do
  varn_stream "blob$i" "$n" >"$BUILD/bin/blob$i.bin"
  i=$((i + 1))
done
find "$BUILD" -type d -empty -delete  # a sync makes no empty folders
BYTES=$(du -sb "$BUILD" | cut -f1)
BUILD_ID=$("$TOOL" chunk "$BUILD" | sed -n 's/^  build //p')
echo "build folder: $((BYTES / 1048576)) MiB (${TEXT_MIB} MiB text, ${RANDOM_MIB} MiB random), build ${BUILD_ID:0:16}, $(nproc) cores"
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
pushOurs() { "$TOOL" push "$BUILD" bench; }
pushedWhole() {
  varn_holds_build "$VARN_S3_BUCKET" bench "$BUILD_ID" && varn_store_holds "$VARN_S3_BUCKET" bench "$BUILD"
}
zstdPeer() { find "$BUILD" -type f -print0 | sort -z | xargs -0 cat | zstd -12 -T0 -q -c >/dev/null; }
pairs "$ROUNDS" pushPrepare pushOurs zstdPeer pushedWhole
pair_report "push" "quillbeck-varn" "zstd -12 -T0 of the same bytes" "<= 1.50"
export VARN_S3_BUCKET=bench
echo "  push peak $(($(peakOf "$TOOL" push "$BUILD" bench) / 1024)) MiB (into an empty bucket)"
pushedWhole || { echo "publish-sync: the push did not leave the build whole in the bucket" >&2; exit 1; }

# sync into an empty folder against aws s3 cp --recursive of the same chunk
# objects, from the bucket and through the links of a sync descriptor
"$TOOL" sign-sync bench --ttl 86400 >"$WORK/descriptor.json"
emptyInstall() { rm -rf "$WORK/install" "$WORK/copy"; }
syncOurs() { "$TOOL" sync bench "$WORK/install"; }
linksOurs() { "$TOOL" sync bench "$WORK/install" --descriptor "$WORK/descriptor.json"; }
syncedWhole() { varn_same_files "$BUILD" "$WORK/install"; }
awsPeer() { aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet s3://bench/chunks/ "$WORK/copy"; }
LIMIT=$((256 + 64))
pairs "$ROUNDS" emptyInstall syncOurs awsPeer syncedWhole
pair_report "sync into an empty folder" "quillbeck-varn" "aws s3 cp of the same chunk objects"
emptyInstall
PEAK=$(($(peakOf "$TOOL" sync bench "$WORK/install") / 1024))
echo "  sync peak $PEAK MiB ($(goal_text "sync peak memory, MiB" "$PEAK" "<= $LIMIT"))"
syncedWhole || { echo "publish-sync: the synced folder differs from the build" >&2; exit 1; }

pairs "$ROUNDS" emptyInstall linksOurs awsPeer syncedWhole
pair_report "sync through presigned links" "quillbeck-varn" "aws s3 cp of the same chunk objects"
emptyInstall
echo "  sync through presigned links peak $(($(peakOf "$TOOL" sync bench "$WORK/install" --descriptor "$WORK/descriptor.json") / 1024)) MiB"
syncedWhole || { echo "publish-sync: the synced folder differs from the build" >&2; exit 1; }

# re-sync of the unchanged install against reading and hashing it once
b3sumInstall() { find "$WORK/install" -type f -print0 | xargs -0 b3sum >/dev/null; }
pairs "$ROUNDS" pair_nothing syncOurs b3sumInstall syncedWhole
pair_report "re-sync" "quillbeck-varn" "b3sum of the install"
echo "  re-sync peak $(($(peakOf "$TOOL" sync bench "$WORK/install") / 1024)) MiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
goals_end
