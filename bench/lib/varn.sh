# Sourced by the benchmarks of quillbeck-varn: deterministic bytes, and the
# checks that a run wrote what it should (a fast wrong result is no figure).
# The checks read the bucket with boto3 (testing/s3util.py) and the folders
# with diff, never with our own code. They need PY, ENDPOINT and ROOT (the
# source tree).

# varn_stream <seed> <bytes>: pseudo-random bytes, the same for the same
# seed (AES-CTR over zeros).
varn_stream() {
  # openssl ends by SIGPIPE once head has enough: that is no failure
  { openssl enc -aes-128-ctr -pass "pass:$1" -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
    head -c "$2"
}

# varn_same_files <source> <written> [name...]: true when both folders hold
# the same files with the same bytes and no others, leaving out files of the
# names given (folders that hold no file do not count); otherwise prints the
# first differences.
varn_same_files() {
  local source=$1 written=$2 leaveOut=() name list1 list2 file
  shift 2
  for name in "$@"; do leaveOut+=(! -name "$name"); done
  list1=$(cd "$source" && find . -type f "${leaveOut[@]}" | LC_ALL=C sort)
  list2=$(cd "$written" && find . -type f "${leaveOut[@]}" | LC_ALL=C sort)
  if [ "$list1" != "$list2" ]; then
    diff <(printf '%s\n' "$list1") <(printf '%s\n' "$list2") | head -n 5
    return 1
  fi
  while IFS= read -r file; do
    [ -z "$file" ] || cmp -s "$source/$file" "$written/$file" || {
      echo "$file differs"
      return 1
    }
  done <<<"$list1"
}

# varn_manifest_build <bucket> <channel>: the build id of the channel's
# manifest as the bucket holds it.
varn_manifest_build() {
  local file
  file=$(mktemp)
  "$PY" "$ROOT/testing/s3util.py" "$ENDPOINT" "$1" get "channels/$2/manifest.json" "$file" &&
    "$PY" -c 'import json, sys; print(json.load(open(sys.argv[1]))["build"])' "$file"
  local status=$?
  rm -f "$file"
  return $status
}

# varn_holds_build <bucket> <channel> <build>: true when the channel's
# manifest in the bucket names that build; otherwise says what it names.
varn_holds_build() {
  local held
  held=$(varn_manifest_build "$1" "$2") || { echo "no manifest of '$2' in bucket '$1'"; return 1; }
  [ "$held" = "$3" ] && return 0
  echo "'$2' in bucket '$1' holds build $held, not $3"
  return 1
}
