#!/usr/bin/env bash
# ID-token verification of a sign-in (parse, key look-up, RS256 verify, claim
# checks) on one core, against the RSA-2048 verify rate of
# `openssl speed rsa2048` on the same core. Both count verifications per
# second of user CPU time (what openssl speed reports without -elapsed), in
# interleaved rounds (openssl first in every other round), so that a machine
# busy with other work weighs on both alike; the ratio of each round and their
# median are printed.
# Builds nothing: the build must exist in $QB_BUILD_DIR (default build).
# BENCH_ROUNDS (default 5) rounds of BENCH_SECONDS (default 2) per side.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_BUILD_DIR:-build}
TOOL=$BUILD_DIR/bench/sso-verify-bench
if [[ ! -x $TOOL ]]; then
  echo "sso-verify-bench not found in $BUILD_DIR (build the tree first)" >&2
  exit 2
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/sso-verify-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

openssl genrsa -out "$WORK/key.pem" 2048 2>/dev/null
MODULUS=$(openssl rsa -in "$WORK/key.pem" -noout -modulus | sed 's/^Modulus=//')
HEADER=$(printf '{"alg":"RS256","kid":"bench","typ":"JWT"}' | b64url)
CLAIMS=$(printf '{"iss":"https://bench.example","aud":["qb","other"],"exp":4102444800,"iat":1700000000,"nonce":"n","sub":"bench-user","preferred_username":"bench","email":"bench@example.com","roles":["dev"],"groups":["eng"]}' | b64url)
SIGNATURE=$(printf '%s.%s' "$HEADER" "$CLAIMS" | openssl dgst -sha256 -sign "$WORK/key.pem" | b64url)
TOKEN="$HEADER.$CLAIMS.$SIGNATURE"

PIN=()
command -v taskset >/dev/null && PIN=(taskset -c 0)
ROUNDS=${BENCH_ROUNDS:-5}
SECONDS_PER_SIDE=${BENCH_SECONDS:-2}
ours() { "${PIN[@]}" "$TOOL" "$MODULUS" "$TOKEN" "$SECONDS_PER_SIDE"; }
# "rsa 2048 bits 0.000567s 0.000017s 1763.4 58823.5": the last column is verify/s
theirs() {
  "${PIN[@]}" openssl speed -seconds "$SECONDS_PER_SIDE" rsa2048 2>/dev/null |
    awk '/^rsa 2048 bits/ { v = $NF } END { print v }'
}
RATIOS=()
for round in $(seq 1 "$ROUNDS"); do
  if (( round % 2 )); then
    OURS=$(ours)
    BASE=$(theirs)
  else
    BASE=$(theirs)
    OURS=$(ours)
  fi
  if [[ -z $BASE || -z $OURS ]]; then
    echo "could not read a verify rate in round $round" >&2
    exit 2
  fi
  RATIO=$(awk -v a="$OURS" -v b="$BASE" 'BEGIN { printf "%.3f", a / b }')
  RATIOS+=("$RATIO")
  printf 'round %d: ID-token verification %s per CPU second; openssl rsa2048 verify %s per CPU second; ratio %s\n' \
    "$round" "$OURS" "$BASE" "$RATIO"
done
MEDIAN=$(printf '%s\n' "${RATIOS[@]}" | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
printf 'ID-token verification against openssl rsa2048 verify, per CPU second, median of %d rounds: ratio %s\n' \
  "$ROUNDS" "$MEDIAN"
