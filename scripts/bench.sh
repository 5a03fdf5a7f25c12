#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark in bench/.
# Each benchmark prints its figures against a baseline of the same run.
# Arguments: names of benchmark scripts to run (default: all bench/*.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
QB_BUILD_TYPE=Release scripts/build.sh
export QB_BUILD_DIR=${QB_BUILD_DIR:-build}
if (($#)); then scripts=("$@"); else scripts=(bench/*.sh); fi
for s in "${scripts[@]}"; do
  echo "== $s"
  bash "$s"
done
