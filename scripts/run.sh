#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the team server
# quillbeckd on its default data directory (port 8080). Extra arguments go to
# quillbeckd (for example: --port 9090 --data-dir /srv/quillbeck).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${QB_BUILD_DIR:-build}
echo "quillbeckd binary: $PWD/$BUILD_DIR/server/quillbeckd (use it for the commands below)"
exec "$BUILD_DIR/server/quillbeckd" "$@"
