#!/usr/bin/env bash
# Kernels of the Varn engine against the command-line tools on the same bytes:
#   BLAKE3 of a 1 GiB file against b3sum on one thread,
#   the gear cut search against BLAKE3 over the same buffer,
#   zstd level 12 of the chunks of a mixed build folder against zstd -12,
#   peak memory while chunking the 1 GiB file.
# Builds nothing: the build must exist in $QB_BUILD_DIR (default build).
# Every target is judged (bench/lib/goals.sh); the bench ends with exit code 1
# when one is missed, or when our BLAKE3 digest differs from b3sum's.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/goals.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
TOOL=""
for candidate in "$BUILD_DIR/bench/varn-kernels" "$BUILD_DIR/varn-kernels"; do
  if [[ -x $candidate ]]; then TOOL=$candidate; break; fi
done
if [[ -z $TOOL ]]; then
  echo "varn-kernels not found in $BUILD_DIR (build the tree first)" >&2
  exit 2
fi
for tool in b3sum zstd /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/varn-kernels-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
goals_start "$WORK"

# Best wall time in seconds of three runs of a command (output discarded).
best_of_3() {
  local best="" t0 t1 t
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [[ -z $best ]] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  printf '%.3f' "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }


# --- BLAKE3 of a 1 GiB file ------------------------------------------------
BIG=$WORK/big.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$BIG"
cat "$BIG" >/dev/null  # warm the page cache for both sides
simd=$("$TOOL" simd)
case $simd in
  16) level="AVX-512" ;; 8) level="AVX2" ;; 4) level="SSE4.1/SSE2" ;; *) level="portable" ;;
esac
ours=$(best_of_3 "$TOOL" hash "$BIG")
theirs=$(best_of_3 b3sum --num-threads 1 --no-names "$BIG")
r=$(ratio "$theirs" "$ours")
same="digest differs from b3sum"
if [[ $("$TOOL" hash "$BIG" | cut -c1-64) == $(b3sum --no-names "$BIG") ]]; then same="same digest"; fi
echo "blake3 1GiB: ours ${ours}s  b3sum -t1 ${theirs}s  ratio $r ($(goal_text "blake3 against b3sum" "$r" ">= 0.9"))  [dispatch: $level, simd degree $simd; $same]"
if [[ $same != "same digest" ]]; then
  echo "kernels: our BLAKE3 digest of the file differs from b3sum's" >&2
  exit 1
fi
if [[ $simd -le 1 ]]; then echo "blake3: the portable path was selected - SIMD dispatch is not working" >&2; fi

# Chunking and hashing together, for reference against hashing alone.
ours=$(best_of_3 "$TOOL" chunk "$BIG")
r=$(ratio "$theirs" "$ours")
echo "chunk+hash 1GiB: ours ${ours}s  b3sum -t1 ${theirs}s  ratio $r (reference)"

# --- peak memory while chunking ----------------------------------------------
/usr/bin/time -v "$TOOL" chunk "$BIG" >/dev/null 2>"$WORK/time.txt"
rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
rss_mib=$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f", k / 1024 }')
echo "chunk 1GiB peak memory: ${rss_mib} MiB ($(goal_text "chunk peak memory, MiB" "$rss_mib" "< 40"))"
rm -f "$BIG"

# --- gear cut search against BLAKE3 over the same buffer ----------------------
read -r gear_s hash_s cuts < <("$TOOL" gear 512)
r=$(ratio "$hash_s" "$gear_s")
echo "gear cut search 512MiB: ours ${gear_s}s  blake3 ${hash_s}s  ratio $r ($(goal_text "gear cut search against blake3" "$r" ">= 1.0"))  [$cuts chunks]"

# --- zstd level 12 of the chunks of a mixed build folder ---------------------
TREE=$WORK/tree
mkdir -p "$TREE/bin" "$TREE/lib" "$TREE/data" "$TREE/text"
# Real machine code and libraries of this system,
n=0
for f in /usr/lib/x86_64-linux-gnu/*.so.* /usr/bin/*; do
  [[ -f $f && ! -L $f ]] || continue
  cp "$f" "$TREE/lib/$(basename "$f")" 2>/dev/null || continue
  n=$((n + 1))
  (( $(du -sm "$TREE/lib" | cut -f1) < 48 )) || break
done
# generated text, and some incompressible assets.
for i in $(seq 1 6); do
  seq -f "line %g: the build writes this text with some variation $RANDOM" 1 150000 >"$TREE/text/log$i.txt"
done
head -c $((12 * 1024 * 1024)) /dev/urandom >"$TREE/data/assets.pak"
"$TOOL" split "$TREE" "$WORK/chunks" >/dev/null
bytes=$(du -sb "$WORK/chunks" | cut -f1)
ours=$(best_of_3 "$TOOL" compress "$WORK/chunks")
theirs=$(best_of_3 zstd -12 --single-thread -q -c "$WORK"/chunks/*)
r=$(ratio "$theirs" "$ours")
printf 'zstd -12 %.0fMiB of chunks (%d files): ours %ss  zstd -12 --single-thread %ss  ratio %s (%s)\n' \
  "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" "$(ls "$WORK/chunks" | wc -l)" "$ours" "$theirs" "$r" \
  "$(goal_text "zstd -12 against the zstd command" "$r" ">= 0.9")"
goals_end
