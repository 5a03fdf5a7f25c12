#!/usr/bin/env bash
# Push and sync of a generated build folder with quillbeck-varn through a
# local S3-compatible server (moto), each figure the median of alternated
# pairs beside a baseline measured in the same run on the same bytes (see
# bench/lib/pairs.sh):
#   push                 against  zstd -12 -T0 of the same files (each push
#                                 into an empty bucket)
#   unchanged re-push    against  b3sum of the folder
#   sync, empty folder   against  aws s3 cp --recursive of the same chunk objects
#   re-sync, unchanged   against  b3sum of the installed folder followed by a
#                                 copy of it (a sync rewrites every file, also
#                                 one whose bytes are right)
#   resumed sync         bytes it fetched against the bytes the killed sync
#                        had not written yet (one large file): at most one
#                        largest chunk (16 MiB) more
# Every figure with a goal is judged (bench/lib/goals.sh); the bench ends
# with exit code 1 when one is missed.
# After every push the bucket is checked to hold the build whole: every chunk
# object its manifest names is listed by the AWS CLI and a sync into a fresh
# folder gives the build's files, byte for byte (and an unchanged re-push to
# have left the manifest object as it was); after every sync the install is
# checked to hold the build's files, byte for byte.
# The build holds no file twice: push stores a repeated file once, while its
# peers would read or send it again.
#
# Environment: QB_BUILD_DIR (default build), QBV_BENCH_MB (size of the build,
# default 1024), QBV_RESUME_MB (size of the file whose sync is killed half-way,
# default 256), QBV_BENCH_DIR (scratch folder, default a new one under /tmp),
# BENCH_ROUNDS (pairs for each figure, default 5).
# Generation pipes end in head, which closes them early: no pipefail here.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${QB_BUILD_DIR:-build}
TOOL=$ROOT/$BUILD_DIR/quillbeck-varn/quillbeck-varn
MB=${QBV_BENCH_MB:-1024}
RESUME_MB=${QBV_RESUME_MB:-256}
PY=${QB_PYTHON:-python3}
ROUNDS=${BENCH_ROUNDS:-5}
. "$ROOT/bench/lib/pairs.sh"
. "$ROOT/bench/lib/varn.sh"

if [ ! -x "$TOOL" ]; then
  echo "varn-tool: $TOOL not built (scripts/build.sh)" >&2
  exit 1
fi
for cmd in zstd b3sum aws openssl; do
  command -v "$cmd" >/dev/null || { echo "varn-tool: $cmd is missing" >&2; exit 1; }
done

WORK=${QBV_BENCH_DIR:-$(mktemp -d /tmp/varn-tool-bench.XXXXXX)}
mkdir -p "$WORK"
goals_start "$WORK"
STATE=$WORK/moto
cleanup() {
  "$PY" "$ROOT/testing/moto_fixture.py" stop "$STATE" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$PY" "$ROOT/testing/moto_fixture.py" start "$STATE" >/dev/null
ENDPOINT=$(cat "$STATE/endpoint")
BUCKET=bench
"$PY" "$ROOT/testing/s3util.py" "$ENDPOINT" "$BUCKET" mb

export VARN_S3_ENDPOINT=$ENDPOINT VARN_S3_REGION=us-east-1 VARN_S3_BUCKET=$BUCKET
export VARN_S3_KEY=bench VARN_S3_SECRET=bench
export AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench AWS_DEFAULT_REGION=us-east-1
unset VARN_CRYPT_KEY VARN_SIGN_KEY VARN_VERIFY_KEY VARN_REGISTER_URL VARN_REGISTER_TOKEN


# A build folder shaped like a game or tool build: packed assets that do not
# compress, executables and libraries that compress somewhat, and text data
# that compresses well; every file with bytes of its own.
BUILD=$WORK/build
echo "generating a ${MB} MiB build folder ..."
mkdir -p "$BUILD"/{bin,lib,data/packs,data/text}
total=$((MB * 1048576))
packs=$((total / 2))
bins=$((total * 3 / 10))
texts=$((total - packs - bins))
i=0
left=$packs
while ((left > 0)); do
  n=$((left < 67108864 ? left : 67108864))
  varn_stream "pack$i" "$n" >"$BUILD/data/packs/pack$i.pak"
  left=$((left - n)); i=$((i + 1))
done
i=0
left=$bins
while ((left > 0)); do
  n=$((left < 25165824 ? left : 25165824))
  # half random, half base64 text: compresses to about 85%
  { varn_stream "bin$i" $((n / 2)); varn_stream "b64$i" $((n / 2)) | base64 -w 0; } | head -c "$n" \
    >"$BUILD/lib/module$i.so"
  left=$((left - n)); i=$((i + 1))
done
mv "$BUILD/lib/module0.so" "$BUILD/bin/app"
i=0
left=$texts
while ((left > 0)); do
  n=$((left < 16777216 ? left : 16777216))
  seq -f "entry %08.0f value $i ok" 1 100000000 | head -c "$n" >"$BUILD/data/text/table$i.csv"
  left=$((left - n)); i=$((i + 1))
done
find "$BUILD" -type d -empty -delete  # a sync creates no empty folders
BYTES=$(find "$BUILD" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
FILES=$(find "$BUILD" -type f | wc -l)
BUILD_ID=$("$TOOL" chunk "$BUILD" | sed -n 's/^  build //p')
echo "build folder: $FILES files, $BYTES bytes, build ${BUILD_ID:0:16}"

ratio() { # ours baseline
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'
}
b3sum_folder() {
  find "$1" -type f -print0 | xargs -0 b3sum >/dev/null
}
# Warm the page cache so that every measurement reads from memory.
b3sum_folder "$BUILD"
PAIR_LOG=$WORK/pair.log
REPORT=$WORK/report.txt
: >"$REPORT"
report() { pair_report "$@" | tee -a "$REPORT"; }

echo "== push (each into an empty bucket)"
round=0
pushPrepare() {
  if [ "$1" = ours ]; then
    round=$((round + 1))
    export VARN_S3_BUCKET=push-$round
    "$PY" "$ROOT/testing/s3util.py" "$ENDPOINT" "$VARN_S3_BUCKET" mb
  fi
}
pushOurs() { "$TOOL" push "$BUILD" bench; }
pushedWhole() {
  varn_holds_build "$VARN_S3_BUCKET" bench "$BUILD_ID" && varn_store_holds "$VARN_S3_BUCKET" bench "$BUILD"
}
zstdPeer() { find "$BUILD" -type f -print0 | xargs -0 cat | zstd -12 -T0 -q -c >/dev/null; }
pairs "$ROUNDS" pushPrepare pushOurs zstdPeer pushedWhole
report "push" "quillbeck-varn" "zstd -12 -T0 of the same bytes"
export VARN_S3_BUCKET=$BUCKET
"$TOOL" push "$BUILD" bench >"$WORK/push.out"
cat "$WORK/push.out"

echo "== unchanged re-push"
b3sumBuild() { b3sum_folder "$BUILD"; }
# The manifest in the bucket before the re-push: an unchanged build leaves it
# as it was, and the store must still hold the build whole.
MANIFEST_TAG=$(varn_manifest_tag "$BUCKET" bench)
rePushedWhole() {
  local tag
  tag=$(varn_manifest_tag "$BUCKET" bench) || return 1
  [ "$tag" = "$MANIFEST_TAG" ] || { echo "the unchanged re-push rewrote the manifest ($MANIFEST_TAG -> $tag)"; return 1; }
  varn_store_holds "$BUCKET" bench "$BUILD"
}
pairs "$ROUNDS" pair_nothing pushOurs b3sumBuild rePushedWhole
report "unchanged re-push" "quillbeck-varn" "b3sum of the folder" "<= 2"
# The part of the re-push that reads the folder: building its manifest.
chunkOurs() { "$TOOL" chunk "$BUILD"; }
pairs "$ROUNDS" pair_nothing chunkOurs b3sumBuild
report "  of it: chunk (manifest)" "quillbeck-varn" "b3sum of the folder"

echo "== sync into an empty folder"
emptyInstall() { rm -rf "$WORK/install" "$WORK/aws-chunks"; }
syncOurs() { "$TOOL" sync bench "$WORK/install"; }
awsPeer() {
  aws s3 cp "s3://$BUCKET/chunks/" "$WORK/aws-chunks" --recursive --quiet --endpoint-url "$ENDPOINT"
}
syncedWhole() { varn_same_files "$BUILD" "$WORK/install"; }
pairs "$ROUNDS" emptyInstall syncOurs awsPeer syncedWhole
report "sync into an empty folder" "quillbeck-varn" "aws s3 cp of the same chunk objects" "<= 1.00"
emptyInstall
"$TOOL" sync bench "$WORK/install" >"$WORK/sync.out" 2>/dev/null
cat "$WORK/sync.out"
syncedWhole || { echo "varn-tool: the synced folder differs from the build" >&2; exit 1; }

echo "== re-sync of an unchanged install"
# A sync reads and hashes the install and writes every file anew: its peer
# does both, b3sum of the install and a copy of it.
noCopy() { rm -rf "$WORK/install-copy"; }
b3sumCopyInstall() { b3sum_folder "$WORK/install" && cp -a "$WORK/install" "$WORK/install-copy"; }
pairs "$ROUNDS" noCopy syncOurs b3sumCopyInstall syncedWhole
noCopy
report "re-sync, unchanged install" "quillbeck-varn" "b3sum and a copy of the install" "<= 1.50"

echo "== sync of one large file killed half-way, then resumed"
mkdir -p "$WORK/resume-src"
varn_stream resume "$((RESUME_MB * 1048576))" >"$WORK/resume-src/big.bin"
RESUME_BYTES=$((RESUME_MB * 1048576))
"$TOOL" push "$WORK/resume-src" resume >/dev/null
PART=$WORK/resume-install/big.bin.part
"$TOOL" sync resume "$WORK/resume-install" >/dev/null 2>&1 &
SYNC_PID=$!
while kill -0 "$SYNC_PID" 2>/dev/null; do
  size=$(stat -c %s "$PART" 2>/dev/null || echo 0)
  if ((size >= RESUME_BYTES / 2)); then
    kill -9 "$SYNC_PID"
    break
  fi
  sleep 0.01
done
wait "$SYNC_PID" 2>/dev/null || true
if [ ! -f "$PART" ]; then
  echo "varn-tool: the sync to kill ended before half of the file was written" >&2
  exit 1
fi
WRITTEN=$(stat -c %s "$PART")
MISSING=$((RESUME_BYTES - WRITTEN))
"$TOOL" sync resume "$WORK/resume-install" >"$WORK/resumed.out" 2>/dev/null
cat "$WORK/resumed.out"
FETCHED=$(sed -n 's/.* for \([0-9]*\) unpacked.*/\1/p' "$WORK/resumed.out")
[ -n "$FETCHED" ] || { echo "varn-tool: the resumed sync did not say what it fetched" >&2; exit 1; }
if ! cmp -s "$WORK/resume-src/big.bin" "$WORK/resume-install/big.bin"; then
  echo "varn-tool: the resumed file differs from the pushed one" >&2
  exit 1
fi

echo
echo "varn-tool benchmark: $FILES files, $BYTES bytes, $(nproc) cores; each figure the median of $ROUNDS alternated pairs"
cat "$REPORT"
printf '  %-42s fetched %s bytes; missing at the kill %s of %s bytes   ratio %5s  (more than missing: %s bytes, %s)\n' \
  "resumed sync, one file" "$FETCHED" "$MISSING" "$RESUME_BYTES" "$(ratio "$FETCHED" "$MISSING")" \
  "$((FETCHED - MISSING))" "$(goal_text "resumed sync" "$((FETCHED - MISSING))" "<= 16777216")"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
goals_end
