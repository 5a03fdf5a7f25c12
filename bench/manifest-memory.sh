#!/usr/bin/env bash
# What a manifest costs in memory while it is read: the peak resident memory
# of one reading (/usr/bin/time -v) per MiB of manifest text, for the reading
# the engine does now against the earlier one (a tree of JSON values first,
# then the typed manifest from it), on the same text in the same run. Two
# texts: as publish writes them (indented) and without blanks (the densest a
# store could send). Then the whole load of the indented text as sync does
# it, fetched through a manifest link from a loopback HTTP server.
# Last, what a whole sync costs beside the reading: a sync of a large install
# of small files into an empty folder, and a re-sync of that install, each
# as peak memory per MiB of the install's manifest text, indented and dense,
# beside the tool's own baseline (a sync of one file); with
# QBV_BASELINE_TOOL set to an earlier build of quillbeck-varn, that build is
# measured on the same install in the same run.
# Every sync is checked against the folder it was made from (diff -r): a
# sync that wrote less is no figure.
# Every figure of this build with a goal is judged (bench/lib/goals.sh): the
# reading, the load, and each sync and re-sync without the tool's baseline;
# the bench ends with exit code 1 when one is missed.
# Size: BENCH_MANIFEST_MIB (default 128); the install: BENCH_SYNC_FILES files
# (default 200000) of BENCH_SYNC_DISTINCT contents (default one in a hundred).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/goals.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
DRIVER=$BUILD_DIR/bench/varn-bench-manifest
TOOL=$BUILD_DIR/quillbeck-varn/quillbeck-varn
MIB=${BENCH_MANIFEST_MIB:-128}
FILES=${BENCH_SYNC_FILES:-200000}
DISTINCT=${BENCH_SYNC_DISTINCT:-$((FILES / 100))}
# Nothing is built here: a build started by the bench would run beside what
# it measures, in the folder it measures.
for program in "$DRIVER" "$TOOL"; do
  [ -x "$program" ] || { echo "manifest-memory: $program is not built (scripts/build.sh)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qb-bench-manifest.XXXXXX)
goals_start "$WORK"
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Peak resident memory of one run, in KiB.
peak() {
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/run.err" || {
    cat "$WORK/run.err" >&2
    return 1
  }
  awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt"
}
perMiB() { awk -v k="$1" -v b="$2" 'BEGIN { printf "%.1f", k / 1024 / (b / 1048576) }'; }

for form in min indented; do
  "$DRIVER" gen "$WORK/manifest.json" "$MIB" "$form" >/dev/null
  BYTES=$(stat -c %s "$WORK/manifest.json")
  BEFORE=$(peak "$DRIVER" tree "$WORK/manifest.json")
  AFTER=$(peak "$DRIVER" read "$WORK/manifest.json")
  echo "manifest ($form, $((BYTES / 1048576)) MiB of text): peak MiB per MiB of text:" \
    "before $(perMiB "$BEFORE" "$BYTES")  after $(perMiB "$AFTER" "$BYTES")" \
    "($(goal_text "reading, $form" "$(perMiB "$AFTER" "$BYTES")" "<= 4.0"))" \
    " ratio after/before $(awk -v a="$AFTER" -v b="$BEFORE" 'BEGIN { printf "%.2f", a / b }')"
done

# The install and its chunks as raw objects under bench/chunks/, which the
# loopback HTTP server below serves as a bucket named bench would.
"$DRIVER" install "$WORK/tree" "$WORK" "$FILES" "$DISTINCT" >/dev/null
"$TOOL" chunk "$WORK/tree" "$WORK/install.json" >/dev/null
INSTALL_BYTES=$(stat -c %s "$WORK/install.json")
# One of its files alone, whose chunk the server below serves as well.
mkdir -p "$WORK/one"
cp "$(find "$WORK/tree" -type f -print -quit)" "$WORK/one/file.dat"
# sameAs <source> <synced>: ends the bench when the synced folder does not
# hold the source's files, byte for byte, and no others.
sameAs() {
  diff -rq --no-dereference "$1" "$2" >"$WORK/diff.txt" 2>&1 || {
    echo "manifest-memory: the sync into $2 differs from $1:"
    head -n 5 "$WORK/diff.txt"
    exit 1
  } >&2
}

# The text left by the loop is the indented one.
python3 -m http.server --bind 127.0.0.1 --directory "$WORK" 0 >"$WORK/server.log" 2>&1 &
SERVER=$!
until PORT=$(grep -o 'port [0-9]*' "$WORK/server.log" | awk '{print $2}') && [ -n "$PORT" ]; do
  kill -0 "$SERVER" || { echo "http server did not start"; exit 1; }
  sleep 0.1
done
LOAD=$(peak "$DRIVER" load "http://127.0.0.1:$PORT/manifest.json")
echo "manifest load through a link (indented): peak MiB per MiB of text: $(perMiB "$LOAD" "$BYTES") ($(goal_text "load through a link" "$(perMiB "$LOAD" "$BYTES")" "<= 4.0"))"

# Sync into an empty folder, then again over the install it made, with the
# install's manifest as the tool writes it (indented) and without blanks
# (dense: the most entries per byte of text, so the most memory per MiB).
# Each peak is given per MiB of the text, whole and without the tool's own
# baseline: the peak of a sync of an install of one file, which any manifest
# costs.
export VARN_S3_ENDPOINT="http://127.0.0.1:$PORT" VARN_S3_REGION=us-east-1 VARN_S3_BUCKET=bench
export VARN_S3_KEY=bench VARN_S3_SECRET=bench
unset VARN_CRYPT_KEY VARN_SIGN_KEY VARN_VERIFY_KEY
python3 -c 'import json, sys; json.dump(json.load(open(sys.argv[1])), open(sys.argv[2], "w"), separators=(",", ":"))' \
  "$WORK/install.json" "$WORK/dense.json"
DENSE_BYTES=$(stat -c %s "$WORK/dense.json")
"$TOOL" chunk "$WORK/one" "$WORK/one.json" >/dev/null
# perMiBNet <KiB> <baseline KiB> <bytes of text>
perMiBNet() { awk -v k="$1" -v o="$2" -v b="$3" 'BEGIN { printf "%.1f", (k - o) / 1024 / (b / 1048576) }'; }
syncPeaks() { # tool label judged
  local own form text bytes sync resync net resyncNet verdict resyncVerdict
  rm -rf "$WORK/dest"
  own=$(peak "$1" sync bench "$WORK/dest" --manifest-url "http://127.0.0.1:$PORT/one.json")
  sameAs "$WORK/one" "$WORK/dest"
  echo "$2: the tool's own baseline (an install of one file): $((own / 1024)) MiB"
  for form in indented dense; do
    if [ "$form" = indented ]; then text=install.json bytes=$INSTALL_BYTES; else text=dense.json bytes=$DENSE_BYTES; fi
    rm -rf "$WORK/dest"
    sync=$(peak "$1" sync bench "$WORK/dest" --manifest-url "http://127.0.0.1:$PORT/$text")
    sameAs "$WORK/tree" "$WORK/dest"
    resync=$(peak "$1" sync bench "$WORK/dest" --manifest-url "http://127.0.0.1:$PORT/$text")
    sameAs "$WORK/tree" "$WORK/dest"
    net=$(perMiBNet "$sync" "$own" "$bytes")
    resyncNet=$(perMiBNet "$resync" "$own" "$bytes")
    verdict= resyncVerdict=
    if [ "${3:-}" = judged ]; then
      verdict="; $(goal_text "sync, $form" "$net" "<= 4.0")"
      resyncVerdict="; $(goal_text "re-sync, $form" "$resyncNet" "<= 4.0")"
    fi
    echo "  $form, $((bytes / 1048576)) MiB of text: sync into an empty folder $(perMiB "$sync" "$bytes")" \
      "(without the baseline $net$verdict), re-sync $(perMiB "$resync" "$bytes")" \
      "(without the baseline $resyncNet$resyncVerdict)"
  done
}
echo "install of $FILES files ($DISTINCT distinct chunks): peak MiB per MiB of manifest text (goal <= 4.0)"
syncPeaks "$TOOL" "this build" judged
if [ -n "${QBV_BASELINE_TOOL:-}" ]; then syncPeaks "$QBV_BASELINE_TOOL" "baseline ($QBV_BASELINE_TOOL)"; fi
rm -rf "$WORK/dest"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
goals_end
