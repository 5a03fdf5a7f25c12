#!/usr/bin/env bash
# Backups of a data directory into a local S3-compatible server (moto), each
# beside a baseline measured in this run on the same data and server, the
# timed figures as medians of BENCH_ROUNDS alternated pairs (default 3; see
# bench/lib/pairs.sh):
#   first backup of whole-file builds (BENCH_BUILD_MIB, default 1024 MiB of
#     random bytes), each into an empty bucket, against `restic backup
#     --compression max` into an empty repository: time (goal: at most
#     restic's) and stored bytes (goal: at most restic's); then a second run
#     of the unchanged directory (chunks uploaded: only the record of the
#     previous run may be new)
#   small documents (BENCH_DOCS, default "1000 10000"): both tools' times and
#     store requests (counted in the S3 server's request log), one run each
#   restore of the builds snapshot against `aws s3 cp --recursive` of the
#     same objects (goal: at most 1.5x); every restore is compared with the
#     data directory it was made from, file by file and byte by byte
#   the server's GET /api/channels throughput with wrk while its own backup
#     (POST /api/backup) of new build bytes and the documents runs, against
#     the idle server (goal: at least 0.7); every such backup must succeed
# Every goal is judged (bench/lib/goals.sh); the bench ends with exit code 1
# when one is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. bench/lib/pairs.sh
. bench/lib/varn.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=$BUILD_DIR/server/quillbeckd
BUILD_MIB=${BENCH_BUILD_MIB:-1024}
DOCS=${BENCH_DOCS:-"1000 10000"}
WRK_SECONDS=${BENCH_SECONDS:-10}
PY=${QB_PYTHON:-python3}
ROUNDS=${BENCH_ROUNDS:-3}
for tool in restic wrk aws; do
  command -v "$tool" >/dev/null || { echo "backup bench: $tool is missing" >&2; exit 1; }
done
# Nothing is built here: a build started by the bench would run beside what
# it measures, in the folder it measures.
[ -x "$SERVER_BIN" ] || { echo "backup bench: $SERVER_BIN is not built (scripts/build.sh)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qb-bench-backup.XXXXXX)
goals_start "$WORK"
PAIR_LOG=$WORK/pair.log
STATE=$WORK/moto
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  "$PY" testing/moto_fixture.py stop "$STATE" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
"$PY" testing/moto_fixture.py start "$STATE" >/dev/null
ENDPOINT=$(cat "$STATE/endpoint")
export AWS_ACCESS_KEY_ID=test AWS_SECRET_ACCESS_KEY=test AWS_DEFAULT_REGION=us-east-1
export RESTIC_PASSWORD=bench-password

now() { date +%s.%N; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b if b else 0))" "$1" "$2"; }
stored() { "$PY" testing/s3util.py "$ENDPOINT" "$1" ls | awk -F'\t' '{s+=$2} END {print s+0}'; }
requests() { grep -c "/$1" "$STATE/server.log" || true; }

# quillbeck_backup <name> <data dir>: sets up backups into bucket qb-<name>
# (key beside the folder), runs one backup; sets QB_SECONDS and QB_OUT.
qb_setup() {
  "$PY" testing/s3util.py "$ENDPOINT" "qb-$1" mb
  "$SERVER_BIN" backup init --data-dir "$2" --endpoint "$ENDPOINT" --bucket "qb-$1" \
    --access-key test --secret-key test --region us-east-1 >/dev/null
}
qb_backup() {
  local t0; t0=$(now)
  QB_OUT=$("$SERVER_BIN" backup --data-dir "$1")
  QB_SECONDS=$(python3 -c "print('%.2f' % ($(now) - $t0))")
}
restic_backup() {
  "$PY" testing/s3util.py "$ENDPOINT" "restic-$1" mb
  restic -q -r "s3:$ENDPOINT/restic-$1" init >/dev/null
  local t0; t0=$(now)
  restic -q -r "s3:$ENDPOINT/restic-$1" backup --compression max "$2" >/dev/null
  RESTIC_SECONDS=$(python3 -c "print('%.2f' % ($(now) - $t0))")
}

echo "data: ${BUILD_MIB} MiB of builds, documents: ${DOCS}; $(nproc) cores"

# Whole-file builds. Each first backup has a data directory of its own
# (hard links to the same files), since the settings and the key of a
# backup belong to one: the key lies beside the directory.
BUILDS=$WORK/builds/data
mkdir -p "$BUILDS/builds/b1/files" "$BUILDS/users"
for i in $(seq 1 4); do
  head -c $((BUILD_MIB * 1048576 / 4)) /dev/urandom >"$BUILDS/builds/b1/files/part-$i.bin"
done
oursRound=0
peerRound=0
firstPrepare() {
  if [ "$1" = ours ]; then
    oursRound=$((oursRound + 1))
    FIRST=$WORK/first-$oursRound/data
    mkdir -p "$(dirname "$FIRST")"
    cp -al "$BUILDS" "$FIRST"
    qb_setup "builds-$oursRound" "$FIRST"
  else
    peerRound=$((peerRound + 1))
    "$PY" testing/s3util.py "$ENDPOINT" "restic-builds-$peerRound" mb
    restic -q -r "s3:$ENDPOINT/restic-builds-$peerRound" init >/dev/null
  fi
}
firstOurs() { "$SERVER_BIN" backup --data-dir "$FIRST"; }
firstPeer() { restic -q -r "s3:$ENDPOINT/restic-builds-$peerRound" backup --compression max "$BUILDS"; }
firstMade() { "$SERVER_BIN" backup list --data-dir "$FIRST" | grep -q 'snap-'; }
pairs "$ROUNDS" firstPrepare firstOurs firstPeer firstMade
pair_report "builds first backup" "quillbeck" "restic backup --compression max" "<= 1.00"
QB_STORED=$(stored "qb-builds-$oursRound")
RESTIC_STORED=$(stored "restic-builds-$peerRound")
R=$(ratio "$QB_STORED" "$RESTIC_STORED")
echo "builds stored bytes: quillbeck $QB_STORED, restic $RESTIC_STORED (ratio $R, $(goal_text "stored bytes" "$R" "<= 1.00"))"
sleep 1  # the next snapshot needs another second for its name
qb_backup "$FIRST"
echo "builds second backup: ${QB_SECONDS}s; $QB_OUT"
SNAPSHOT=$(echo "$QB_OUT" | grep -o 'snap-[0-9-]*' | head -n 1)
[ -n "$SNAPSHOT" ] || { echo "backup bench: the second backup named no snapshot" >&2; exit 1; }

# Restore against copying the same objects with the AWS command line; each
# restore must give back the data directory as the backup saw it (the record
# of the run, written after it, and the lock files aside).
emptyRestored() { rm -rf "$WORK/restored" "$WORK/copied"; }
restoreOurs() {
  "$SERVER_BIN" restore "$SNAPSHOT" --data-dir "$WORK/restored" \
    --key "$(dirname "$FIRST")/quillbeckd-backup.key" --from "$FIRST/backup.json"
}
copyPeer() { aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet "s3://qb-builds-$oursRound" "$WORK/copied"; }
restoredWhole() {
  varn_same_files "$FIRST" "$WORK/restored" backup-state.json .documents.lock .server.lock
}
pairs "$ROUNDS" emptyRestored restoreOurs copyPeer restoredWhole
pair_report "restore" "quillbeckd restore" "aws s3 cp --recursive" "<= 1.50"
emptyRestored

# Small documents.
for n in $DOCS; do
  D=$WORK/docs-$n/data
  mkdir -p "$D/users"
  python3 - "$D/users" "$n" <<'PY'
import json, os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(folder, "user-%05d.json" % i), "w") as f:
        json.dump({"schema_version": 1, "name": "user-%05d" % i, "role": "member",
                   "groups": ["team-%d" % (i % 17)], "created_at": "2026-01-01T00:00:00Z"}, f, indent="\t")
PY
  qb_setup "docs-$n" "$D"
  before=$(requests "qb-docs-$n")
  qb_backup "$D"
  QB_REQ=$(( $(requests "qb-docs-$n") - before ))
  restic_backup "docs-$n" "$D"
  RESTIC_REQ=$(requests "restic-docs-$n")
  echo "$n documents: quillbeck ${QB_SECONDS}s, $QB_REQ requests; restic ${RESTIC_SECONDS}s, $RESTIC_REQ requests (time ratio $(ratio "$QB_SECONDS" "$RESTIC_SECONDS"))"
done

# Server throughput during its own backup, in alternated rounds: before
# each round's backup, new build bytes are added to the data directory, so
# that every backup has chunks to upload.
LIVE=$WORK/live/data
mkdir -p "$LIVE"
cp -al "$BUILDS/builds" "$LIVE/"
cp -a "$WORK/docs-${DOCS##* }/data/users" "$LIVE/" 2>/dev/null || true
"$SERVER_BIN" user create bench --role admin --data-dir "$LIVE" >/dev/null
TOKEN=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$LIVE" | tail -n 1 | tr -d ' ')
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$SERVER_BIN" --data-dir "$LIVE" --bind 127.0.0.1 --port "$PORT" >/dev/null 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.01; done
qb_setup live "$LIVE"
API=http://127.0.0.1:$PORT/api
AUTH="Authorization: Bearer $TOKEN"
# wrk on the channel list; sets RPS and NON2XX, prints its socket errors.
measureList() {
  local out
  out=$(wrk -t2 -c32 -d"${WRK_SECONDS}s" -H "$AUTH" "$API/channels")
  RPS=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  NON2XX=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  NON2XX=${NON2XX:-0}
  grep "Socket errors" <<<"$out" || true
}
# The state of the backups as the server tells it: "<running> <ok> <snapshot>".
backupState() {
  curl -sf -H "$AUTH" "$API/backups" | python3 -c 'import json, sys
d = json.load(sys.stdin)
last = d.get("last") or {}
print("yes" if d["running"] else "no", "yes" if last.get("ok") else "no", last.get("snapshot") or "-")'
}
# The server's own backup run, started by a request, on its worker thread,
# with the list measured while it runs; ends the bench when the run failed.
measureBusy() {
  local before state
  before=$(backupState | cut -d' ' -f3)
  curl -sf -X POST -H "$AUTH" "$API/backup" >"$WORK/live.out"
  measureList
  BUSY=$RPS
  BUSY_NON2XX=$NON2XX
  until state=$(backupState) && [ "${state%% *}" = no ]; do sleep 1; done
  read -r _ ok snapshot <<<"$state"
  if [ "$ok" != yes ] || [ "$snapshot" = "$before" ]; then
    echo "backup bench: the server's backup did not succeed:" >&2
    curl -s -H "$AUTH" "$API/backups" >&2
    exit 1
  fi
}
LIVE_RATIOS=()
for round in $(seq 1 "$ROUNDS"); do
  mkdir -p "$LIVE/builds/b1-$round/files"
  head -c $((BUILD_MIB * 1048576 / 4)) /dev/urandom >"$LIVE/builds/b1-$round/files/new.bin"
  load=$(pair_load)
  if ((round % 2)); then
    measureList; IDLE=$RPS; measureBusy
  else
    measureBusy; measureList; IDLE=$RPS
  fi
  LIVE_RATIOS+=("$(ratio "$BUSY" "$IDLE")")
  echo "  round $round: GET /api/channels idle $IDLE req/s, during a backup $BUSY req/s" \
    "(ratio ${LIVE_RATIOS[-1]}; non-2xx answers during the backup $BUSY_NON2XX; load before $load)"
  goal "non-2xx answers during a backup, round $round" "$BUSY_NON2XX" "<=" 0 >/dev/null
done
R=$(printf '%s\n' "${LIVE_RATIOS[@]}" | pair_median)
echo "GET /api/channels during a backup against idle: median ratio of $ROUNDS rounds $R ($(goal_text "throughput during a backup" "$R" ">= 0.70"))"
goals_end
