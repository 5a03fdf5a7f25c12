#!/usr/bin/env bash
# Backups of a data directory into a local S3-compatible server (moto), each
# beside a baseline measured in this run on the same data and server:
#   first backup of whole-file builds (BENCH_BUILD_MIB, default 1024 MiB of
#     random bytes) against `restic backup --compression max`: time and
#     stored bytes; then a second run of the unchanged directory (chunks
#     uploaded: only the record of the previous run may be new)
#   small documents (BENCH_DOCS, default "1000 10000"): both tools' times and
#     store requests (counted in the S3 server's request log)
#   restore of the builds snapshot against `aws s3 cp --recursive` of the
#     same objects
#   the server's GET /api/channels throughput with wrk while its own backup
#     (POST /api/backup) of the builds and documents runs, against the idle
#     server (goal: 0.7)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_BUILD_DIR:-build}
SERVER_BIN=$BUILD_DIR/server/quillbeckd
BUILD_MIB=${BENCH_BUILD_MIB:-1024}
DOCS=${BENCH_DOCS:-"1000 10000"}
WRK_SECONDS=${BENCH_SECONDS:-10}
PY=${QB_PYTHON:-python3}
for tool in restic wrk aws; do
  command -v "$tool" >/dev/null || { echo "backup bench: $tool is missing" >&2; exit 1; }
done
# Nothing is built here: a build started by the bench would run beside what
# it measures, in the folder it measures.
[ -x "$SERVER_BIN" ] || { echo "backup bench: $SERVER_BIN is not built (scripts/build.sh)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qb-bench-backup.XXXXXX)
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

# Whole-file builds.
BUILDS=$WORK/builds/data
mkdir -p "$BUILDS/builds/b1/files" "$BUILDS/users"
for i in $(seq 1 4); do
  head -c $((BUILD_MIB * 1048576 / 4)) /dev/urandom >"$BUILDS/builds/b1/files/part-$i.bin"
done
qb_setup builds "$BUILDS"
qb_backup "$BUILDS"
QB_FIRST=$QB_SECONDS
SNAPSHOT=$(echo "$QB_OUT" | cut -c8-27)
QB_STORED=$(stored qb-builds)
restic_backup builds "$BUILDS"
RESTIC_STORED=$(stored restic-builds)
echo "builds first backup: quillbeck ${QB_FIRST}s, restic ${RESTIC_SECONDS}s (ratio $(ratio "$QB_FIRST" "$RESTIC_SECONDS"), goal <= 1.00)"
echo "builds stored bytes: quillbeck $QB_STORED, restic $RESTIC_STORED (ratio $(ratio "$QB_STORED" "$RESTIC_STORED"), goal <= 1.00)"
sleep 1  # the next snapshot needs another second for its name
qb_backup "$BUILDS"
echo "builds second backup: ${QB_SECONDS}s; $QB_OUT"

# Restore against copying the same objects with the AWS command line.
t0=$(now)
"$SERVER_BIN" restore "$SNAPSHOT" --data-dir "$WORK/restored" --key "$WORK/builds/quillbeckd-backup.key" \
  --from "$BUILDS/backup.json" >/dev/null
RESTORE=$(python3 -c "print('%.2f' % ($(now) - $t0))")
t0=$(now)
aws --endpoint-url "$ENDPOINT" s3 cp --recursive --quiet "s3://qb-builds" "$WORK/copied"
COPY=$(python3 -c "print('%.2f' % ($(now) - $t0))")
echo "restore: ${RESTORE}s, aws s3 cp --recursive ${COPY}s (ratio $(ratio "$RESTORE" "$COPY"), goal <= 1.50)"
rm -rf "$WORK/restored" "$WORK/copied"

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

# Server throughput during a backup of builds and documents.
if [ -x "$SERVER_BIN" ]; then
  LIVE=$WORK/live/data
  mkdir -p "$LIVE"
  cp -a "$BUILDS/builds" "$LIVE/"
  cp -a "$WORK/docs-${DOCS##* }/data/users" "$LIVE/" 2>/dev/null || true
  "$SERVER_BIN" user create bench --role admin --data-dir "$LIVE" >/dev/null
  TOKEN=$("$SERVER_BIN" token create bench-token --user bench --data-dir "$LIVE" | tail -n 1 | tr -d ' ')
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$SERVER_BIN" --data-dir "$LIVE" --bind 127.0.0.1 --port "$PORT" >/dev/null 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.01; done
  qb_setup live "$LIVE"
  rps() { wrk -t2 -c32 -d"${WRK_SECONDS}s" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/channels" | awk '/Requests\/sec/ {print $2}'; }
  errors() { grep -E "Non-2xx|Socket errors" || echo "none"; }
  IDLE=$(rps)
  # The server's own backup run, started by a request, on its worker thread.
  curl -sf -X POST -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/backup" >"$WORK/live.out"
  BUSY_OUT=$(wrk -t2 -c32 -d"${WRK_SECONDS}s" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/channels")
  BUSY=$(echo "$BUSY_OUT" | awk '/Requests\/sec/ {print $2}')
  STILL_RUNNING=yes
  until [ "$STILL_RUNNING" = no ]; do
    STILL_RUNNING=$(curl -sf -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/backups" |
      python3 -c 'import json,sys; print("yes" if json.load(sys.stdin)["running"] else "no")')
    [ "$STILL_RUNNING" = no ] || sleep 1
  done
  echo "GET /api/channels: idle $IDLE req/s, during a backup $BUSY req/s (ratio $(ratio "$BUSY" "$IDLE"), goal >= 0.70); errors during the backup: $(echo "$BUSY_OUT" | errors)"
fi
