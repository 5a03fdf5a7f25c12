#!/usr/bin/env bash
# How fast bytes come back out of the store, each beside its peer on the same
# objects of the same S3 server (moto), first without added load and then
# beside a full CPU load (stress-ng, one worker a core):
#   sync into an empty folder   against  aws s3 cp --recursive of the channel's
#                                        chunk objects (what the sync fetches)
#   server restore of a backup  against  aws s3 cp --recursive of the backup's
#                                        objects, and restic restore of the
#                                        same data from its own repository
# Every figure is the median of BENCH_ROUNDS alternated pairs (default 5,
# see bench/lib/pairs.sh), printed with the load average it met. Goal: at
# most the peer's time, judged at every figure (bench/lib/goals.sh): the
# bench ends with exit code 1 when one is missed. After every sync and every restore, what it wrote is
# compared with the source, file by file and byte by byte. With QB_BASELINE_BUILD set to an earlier build folder
# (its quillbeck-varn and quillbeckd), that build is paired with the same
# peers in the same run.
# Size: BENCH_MIB (default 512; half text, half random bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. bench/lib/pairs.sh
. bench/lib/varn.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
MIB=${BENCH_MIB:-512}
ROUNDS=${BENCH_ROUNDS:-5}
PY=${QB_PYTHON:-python3}
BASE=${QB_BASELINE_BUILD:-}
for cmd in aws restic stress-ng; do
  command -v "$cmd" >/dev/null || { echo "sync-restore-speed: $cmd is missing" >&2; exit 1; }
done
for bin in quillbeck-varn/quillbeck-varn server/quillbeckd; do
  [ -x "$BUILD_DIR/$bin" ] || { echo "sync-restore-speed: $BUILD_DIR/$bin not built" >&2; exit 1; }
  [ -z "$BASE" ] || [ -x "$BASE/$bin" ] || { echo "sync-restore-speed: $BASE/$bin is missing" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qb-bench-speed.XXXXXX)
goals_start "$WORK"
STATE=$WORK/moto
LOAD_PID=
stopLoad() {
  if [ -n "$LOAD_PID" ]; then
    kill "$LOAD_PID" 2>/dev/null || true
    wait "$LOAD_PID" 2>/dev/null || true
    LOAD_PID=
  fi
}
cleanup() {
  stopLoad
  "$PY" testing/moto_fixture.py stop "$STATE" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
"$PY" testing/moto_fixture.py start "$STATE" >/dev/null
ENDPOINT=$(cat "$STATE/endpoint")
export VARN_S3_ENDPOINT=$ENDPOINT VARN_S3_REGION=us-east-1 VARN_S3_BUCKET=bench
export VARN_S3_KEY=test VARN_S3_SECRET=test
export AWS_ACCESS_KEY_ID=test AWS_SECRET_ACCESS_KEY=test AWS_DEFAULT_REGION=us-east-1
export RESTIC_PASSWORD=bench-password
unset VARN_CRYPT_KEY VARN_SIGN_KEY VARN_VERIFY_KEY VARN_REGISTER_URL VARN_REGISTER_TOKEN
for bucket in bench qb-backup restic; do "$PY" testing/s3util.py "$ENDPOINT" "$bucket" mb; done

# The data: text that compresses well and random bytes that do not, in files
# of a few MiB, as a build holds them; the same bytes serve as the server's
# data folder for the backup.
DATA=$WORK/data
mkdir -p "$DATA/builds/b1/files" "$DATA/users"
half=$((MIB * 1048576 / 2))
for ((i = 0, left = half; left > 0; i++, left -= 8388608)); do
  n=$((left < 8388608 ? left : 8388608))
  head -c "$n" /dev/urandom >"$DATA/builds/b1/files/asset$i.bin"
done
for ((i = 0, left = half; left > 0; i++, left -= 8388608)); do
  n=$((left < 8388608 ? left : 8388608))
  seq -f "entry %08.0f value $i ok" 1 100000000 | head -c "$n" >"$DATA/builds/b1/files/table$i.csv" || true
done
FILES=$DATA/builds/b1/files
echo "data: $(du -sb "$FILES" | cut -f1) bytes in $(find "$FILES" -type f | wc -l) files; $(nproc) cores"

# Everything into the store once: a channel for sync, a backup for the
# server's restore and a repository for restic.
quiet() { "$@" >"$WORK/last.out" 2>&1 || { cat "$WORK/last.out" >&2; exit 1; }; }
quiet "$BUILD_DIR/quillbeck-varn/quillbeck-varn" push "$FILES" speed
quiet "$BUILD_DIR/server/quillbeckd" backup init --data-dir "$DATA" --endpoint "$ENDPOINT" \
  --bucket qb-backup --access-key test --secret-key test --region us-east-1
SNAPSHOT=$("$BUILD_DIR/server/quillbeckd" backup --data-dir "$DATA" | grep -o 'snap-[0-9-]*' | head -n 1)
[ -n "$SNAPSHOT" ] || { echo "sync-restore-speed: the backup named no snapshot" >&2; exit 1; }
quiet restic -q -r "s3:$ENDPOINT/restic" init
quiet restic -q -r "s3:$ENDPOINT/restic" backup "$DATA"
objects() { # bucket prefix: count and bytes of its objects
  "$PY" - "$ENDPOINT" "$1" "$2" <<'PYEOF'
import sys, boto3
s3 = boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1",
                  aws_access_key_id="test", aws_secret_access_key="test")
n = b = 0
for page in s3.get_paginator("list_objects_v2").paginate(Bucket=sys.argv[2], Prefix=sys.argv[3]):
    for o in page.get("Contents", []):
        n += 1
        b += o["Size"]
print(f"{n} objects, {b} bytes")
PYEOF
}
echo "sync fetches the channel's chunk objects: $(objects bench chunks/)"
echo "restore fetches the backup's objects: $(objects qb-backup '')"

PAIR_LOG=$WORK/pair.log
emptyOut() { rm -rf "$WORK/out" "$WORK/.out.restoring"; }
awsChunks() { aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet s3://bench/chunks/ "$WORK/out"; }
awsBackup() { aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet s3://qb-backup/ "$WORK/out"; }
syncWith() { "$1/quillbeck-varn/quillbeck-varn" sync speed "$WORK/out"; }
restoreWith() {
  "$1/server/quillbeckd" restore "$SNAPSHOT" --data-dir "$WORK/out" \
    --key "$WORK/quillbeckd-backup.key" --from "$DATA/backup.json"
}
syncNow() { syncWith "$BUILD_DIR"; }
syncBase() { syncWith "$BASE"; }
restoreNow() { restoreWith "$BUILD_DIR"; }
restoreBase() { restoreWith "$BASE"; }
resticRestore() { restic -q -r "s3:$ENDPOINT/restic" restore latest --target "$WORK/out"; }
# What a sync wrote is the build; what a restore wrote is the data folder as
# the backup saw it (the record of the run, written after it, and the lock
# files aside).
syncedWhole() { varn_same_files "$FILES" "$WORK/out"; }
restoredWhole() {
  varn_same_files "$DATA" "$WORK/out" backup-state.json .documents.lock .server.lock
}

measureAll() { # label
  echo "$1 (load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores):"
  pairs "$ROUNDS" emptyOut syncNow awsChunks syncedWhole
  pair_report "sync into an empty folder" "this build" "aws s3 cp of the same objects" "<= 1.00"
  if [ -n "$BASE" ]; then
    pairs "$ROUNDS" emptyOut syncBase awsChunks syncedWhole
    pair_report "sync into an empty folder" "baseline" "aws s3 cp of the same objects"
  fi
  pairs "$ROUNDS" emptyOut restoreNow awsBackup restoredWhole
  pair_report "server restore" "this build" "aws s3 cp of the same objects" "<= 1.00"
  pairs "$ROUNDS" emptyOut restoreNow resticRestore restoredWhole
  pair_report "server restore" "this build" "restic restore of the same data" "<= 1.00"
  if [ -n "$BASE" ]; then
    pairs "$ROUNDS" emptyOut restoreBase awsBackup restoredWhole
    pair_report "server restore" "baseline" "aws s3 cp of the same objects"
  fi
  emptyOut
}

measureAll "without added load"
stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 &
LOAD_PID=$!
measureAll "beside stress-ng --cpu $(nproc)"
stopLoad
goals_end
