#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, then the engine's
# fuzz harnesses (scripts/fuzz.sh).
# Extra arguments go to ctest (for example: -R varn.chunker).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" "$@")
# The engine's fuzz harnesses, in their own clang configuration (label "fuzz");
# skipped when a ctest pattern picks particular tests.
if (($# == 0)); then
  scripts/fuzz.sh
fi
