#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark in bench/.
# Each benchmark prints its figures against a baseline of the same run and
# judges every figure that has a goal; this script runs them all and ends
# with exit code 1, naming them, when any missed a goal or failed.
# Arguments: names of benchmark scripts to run (default: all bench/*.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
QB_BUILD_TYPE=Release scripts/build.sh
export QB_BUILD_DIR=${QB_BUILD_DIR:-build}
if (($#)); then scripts=("$@"); else scripts=(bench/*.sh); fi
failed=()
for s in "${scripts[@]}"; do
  echo "== $s"
  bash "$s" || failed+=("$s")
done
if ((${#failed[@]})); then
  echo "benchmarks that missed a goal or failed: ${failed[*]}" >&2
  exit 1
fi
