#!/usr/bin/env bash
# ID-token verification of a sign-in (parse, key look-up, RS256 verify, claim
# checks) on one core, against the RSA-2048 verify rate of
# `openssl speed -seconds 3 rsa2048` on the same core in the same run.
# Builds nothing: the build must exist in $QB_BUILD_DIR (default build).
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
OURS=$("${PIN[@]}" "$TOOL" "$MODULUS" "$TOKEN" 3)
# "rsa 2048 bits 0.000567s 0.000017s 1763.4 58823.5": the last column is verify/s
BASE=$("${PIN[@]}" openssl speed -seconds 3 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ { v = $NF } END { print v }')
if [[ -z $BASE ]]; then
  echo "could not read the verify rate of openssl speed" >&2
  exit 2
fi
printf 'ID-token verification: %s per second; openssl rsa2048 verify: %s per second; ratio %s\n' \
  "$OURS" "$BASE" "$(awk -v a="$OURS" -v b="$BASE" 'BEGIN { printf "%.2f", a / b }')"
