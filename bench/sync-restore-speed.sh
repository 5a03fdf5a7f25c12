#!/usr/bin/env bash
# How fast bytes come back out of the store, each beside its peer measured in
# the same run on the same data and S3 server (moto), first on a quiet machine
# and then beside a full CPU load (stress-ng, one worker a core):
#   sync into an empty folder   against  aws s3 cp --recursive of the same files
#   server restore of a backup  against  restic restore of the same data
# Goal: at most the peer's time in both, quiet and loaded. With
# QB_BASELINE_BUILD set to an earlier build folder (its quillbeck-varn and
# quillbeckd), that build is timed on the same store in the same run.
# Size: BENCH_MIB (default 512; half text, half random bytes). Each figure is
# the best of BENCH_RUNS runs (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${QB_BUILD_DIR:-build}
MIB=${BENCH_MIB:-512}
RUNS=${BENCH_RUNS:-3}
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
for bucket in bench raw qb-backup restic; do "$PY" testing/s3util.py "$ENDPOINT" "$bucket" mb; done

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

# Everything into the store once: the files for aws, a channel for sync, a
# backup for the server's restore and a repository for restic.
quiet() { "$@" >"$WORK/last.out" 2>&1 || { cat "$WORK/last.out" >&2; exit 1; }; }
quiet aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet "$FILES" s3://raw/files/
quiet "$BUILD_DIR/quillbeck-varn/quillbeck-varn" push "$FILES" speed
quiet "$BUILD_DIR/server/quillbeckd" backup init --data-dir "$DATA" --endpoint "$ENDPOINT" \
  --bucket qb-backup --access-key test --secret-key test --region us-east-1
SNAPSHOT=$("$BUILD_DIR/server/quillbeckd" backup --data-dir "$DATA" | grep -o 'snap-[0-9-]*' | head -n 1)
[ -n "$SNAPSHOT" ] || { echo "sync-restore-speed: the backup named no snapshot" >&2; exit 1; }
quiet restic -q -r "s3:$ENDPOINT/restic" init
quiet restic -q -r "s3:$ENDPOINT/restic" backup "$DATA"

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }
# best <command...>: the shortest wall time of RUNS runs into an emptied $WORK/out.
best() {
  local shortest= t0 t
  for ((r = 0; r < RUNS; r++)); do
    rm -rf "$WORK/out"
    t0=$(now)
    "$@" >"$WORK/run.out" 2>&1 || { cat "$WORK/run.out" >&2; exit 1; }
    t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$shortest" ] || awk -v a="$t" -v b="$shortest" 'BEGIN { exit !(a < b) }'; then shortest=$t; fi
  done
  rm -rf "$WORK/out"
  echo "$shortest"
}
awsCopy() { aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet s3://raw/files/ "$WORK/out"; }
sync() { "$1/quillbeck-varn/quillbeck-varn" sync speed "$WORK/out"; }
restore() {
  "$1/server/quillbeckd" restore "$SNAPSHOT" --data-dir "$WORK/out" \
    --key "$WORK/quillbeckd-backup.key" --from "$DATA/backup.json"
}
resticRestore() { restic -q -r "s3:$ENDPOINT/restic" restore latest --target "$WORK/out"; }

measureAll() { # label
  local aws syncNow restic restoreNow
  aws=$(best awsCopy)
  syncNow=$(best sync "$BUILD_DIR")
  restic=$(best resticRestore)
  restoreNow=$(best restore "$BUILD_DIR")
  echo "$1:"
  echo "  sync into an empty folder  ${syncNow} s   aws s3 cp --recursive ${aws} s   ratio $(ratio "$syncNow" "$aws") (goal <= 1.00)"
  if [ -n "$BASE" ]; then
    local syncBase; syncBase=$(best sync "$BASE")
    echo "    baseline ($BASE)  ${syncBase} s   ratio $(ratio "$syncBase" "$aws")"
  fi
  echo "  server restore             ${restoreNow} s   restic restore ${restic} s   ratio $(ratio "$restoreNow" "$restic") (goal <= 1.00)"
  if [ -n "$BASE" ]; then
    local restoreBase; restoreBase=$(best restore "$BASE")
    echo "    baseline ($BASE)  ${restoreBase} s   ratio $(ratio "$restoreBase" "$restic")"
  fi
}

measureAll "quiet machine"
stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 &
LOAD_PID=$!
measureAll "beside stress-ng --cpu $(nproc)"
stopLoad
