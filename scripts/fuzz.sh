#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the engine's readers, the server's readers,
# the client's manifest reader) with clang (address and undefined-behaviour
# sanitizers) in build-fuzz/ (or $QB_FUZZ_BUILD_DIR) and runs each from its
# seed corpus for QB_FUZZ_SECONDS (default 45) as the CTest label "fuzz".
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQB_FUZZ=ON -DQB_FUZZ_SECONDS="${QB_FUZZ_SECONDS:-45}" >/dev/null
targets=()
for name in manifest descriptor list_page chunk path install_dir; do targets+=(varn-fuzz-$name); done
# The server's readers: request target and query, names and paths, records,
# sign-in (server/fuzz).
for name in request_target names records signin; do targets+=(server-fuzz-$name); done
# The client's one-pass reader of whole-file manifests, checked against Qt's
# JSON reader.
targets+=(client-fuzz-manifest)
cmake --build "$BUILD_DIR" --target "${targets[@]}"
cd "$BUILD_DIR"
ctest --output-on-failure -L fuzz -j"$(nproc)" "$@"
