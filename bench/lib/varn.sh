# Sourced by the benchmarks of quillbeck-varn: deterministic bytes, and the
# checks that a run wrote what it should (a fast wrong result is no figure).
# The checks read the bucket with boto3 (testing/s3util.py) or the AWS CLI
# and compare folders with diff and cmp; the one use of our own code is the
# sync whose result they compare with the source. They need PY, ENDPOINT
# and ROOT (the source tree), and TOOL for varn_store_holds.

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

# varn_store_holds <bucket> <channel> <source>: true when the bucket holds
# the channel's build of the source folder whole: every chunk object its
# manifest names is among the objects the AWS CLI lists, and a sync of the
# channel into a fresh folder gives the source's files byte for byte;
# otherwise says what is wrong.
varn_store_holds() {
  local bucket=$1 channel=$2 source=$3 dir missing status=0
  dir=$(mktemp -d "${WORK:-/tmp}/store-check.XXXXXX")
  if ! aws --endpoint-url "$ENDPOINT" s3api list-objects-v2 --bucket "$bucket" --prefix chunks/ \
    --query 'Contents[].Key' --output text >"$dir/listed"; then
    echo "cannot list the chunk objects of bucket '$bucket'"
    rm -rf "$dir"
    return 1
  fi
  if ! "$PY" "$ROOT/testing/s3util.py" "$ENDPOINT" "$bucket" get "channels/$channel/manifest.json" \
    "$dir/manifest.json" >/dev/null; then
    echo "no manifest of '$channel' in bucket '$bucket'"
    rm -rf "$dir"
    return 1
  fi
  missing=$("$PY" -c '
import json, sys
listed = set(open(sys.argv[2]).read().split())
named = {c["h"] for f in json.load(open(sys.argv[1]))["files"] for c in f["chunks"]}
gone = sorted(h for h in named if "chunks/%s/%s" % (h[:2], h) not in listed)
print("%d of %d chunks named by the manifest are not listed%s" % (len(gone), len(named), (": " + gone[0]) if gone else "") if gone else "")
' "$dir/manifest.json" "$dir/listed")
  if [ -n "$missing" ]; then
    echo "bucket '$bucket': $missing"
    status=1
  elif ! VARN_S3_BUCKET=$bucket "$TOOL" sync "$channel" "$dir/install" >"$dir/sync.out" 2>&1; then
    echo "a sync of '$channel' from bucket '$bucket' failed:"
    cat "$dir/sync.out"
    status=1
  elif ! varn_same_files "$source" "$dir/install"; then
    echo "a sync of '$channel' from bucket '$bucket' differs from $source"
    status=1
  fi
  rm -rf "$dir"
  return $status
}

# varn_manifest_tag <bucket> <channel>: the tag (ETag) of the channel's
# manifest object as the AWS CLI gives it.
varn_manifest_tag() {
  aws --endpoint-url "$ENDPOINT" s3api head-object --bucket "$1" --key "channels/$2/manifest.json" \
    --query ETag --output text
}
