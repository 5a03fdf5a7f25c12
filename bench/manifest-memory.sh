#!/usr/bin/env bash
# What a manifest costs in memory while it is read: the peak resident memory
# of one reading (/usr/bin/time -v) per MiB of manifest text, for the reading
# the engine does now against the earlier one (a tree of JSON values first,
# then the typed manifest from it), on the same text in the same run. Two
# texts: as publish writes them (indented) and without blanks (the densest a
# store could send). Then the whole load of the indented text as sync does
# it, fetched through a manifest link from a loopback HTTP server.
# Size: BENCH_MANIFEST_MIB (default 128).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_BUILD_DIR:-build}
DRIVER=$BUILD_DIR/bench/varn-bench-manifest
MIB=${BENCH_MANIFEST_MIB:-128}
[ -x "$DRIVER" ] || cmake --build "$BUILD_DIR" --target varn-bench-manifest >/dev/null

WORK=$(mktemp -d /tmp/qb-bench-manifest.XXXXXX)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Peak resident memory of one run, in KiB.
peak() {
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null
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
    "(goal <= 4.0)  ratio after/before $(awk -v a="$AFTER" -v b="$BEFORE" 'BEGIN { printf "%.2f", a / b }')"
done

# The text left by the loop is the indented one.
python3 -m http.server --bind 127.0.0.1 --directory "$WORK" 0 >"$WORK/server.log" 2>&1 &
SERVER=$!
until PORT=$(grep -o 'port [0-9]*' "$WORK/server.log" | awk '{print $2}') && [ -n "$PORT" ]; do
  kill -0 "$SERVER" || { echo "http server did not start"; exit 1; }
  sleep 0.1
done
LOAD=$(peak "$DRIVER" load "http://127.0.0.1:$PORT/manifest.json")
echo "manifest load through a link (indented): peak MiB per MiB of text: $(perMiB "$LOAD" "$BYTES") (goal <= 4.0)"
