#!/usr/bin/env bash
# Configures and builds into build/ (or $QB_BUILD_DIR): the whole tree, or
# only the targets named in $QB_BUILD_TARGETS (blank-separated) and what
# they need. Extra arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${QB_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
targets=()
for target in ${QB_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$BUILD_DIR" "${targets[@]}"
