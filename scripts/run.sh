#!/usr/bin/env bash
# Installs what is missing, builds the team server quillbeckd (and only what
# it needs, not the clients and the tests), and runs it on its default data
# directory (port 8080). Extra arguments go to quillbeckd (for example:
# --port 9090 --data-dir /srv/quillbeck).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
QB_BUILD_TARGETS=quillbeckd scripts/build.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
case "$BUILD_DIR" in
  /*) ;;
  *) BUILD_DIR="$PWD/$BUILD_DIR" ;;
esac
echo "quillbeckd binary: $BUILD_DIR/server/quillbeckd (use it for the commands below)"
exec "$BUILD_DIR/server/quillbeckd" "$@"
