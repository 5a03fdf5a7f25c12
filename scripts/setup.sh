#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, as root on
# Debian 12. Safe to run again: only what is missing is installed.
set -euo pipefail

DEBIAN_PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # clang and its libFuzzer, for the fuzz configuration (scripts/fuzz.sh)
  clang
  # libraries
  libjsoncpp-dev libboost-dev
  libcurl4-openssl-dev libsodium-dev librust-blake3-dev libzstd-dev libssl-dev
  libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev
  # Qt 6 Core and Network for the client core
  qt6-base-dev
  # tools used by tests and benchmarks (strace stops a program at a chosen
  # system call, as a kill between two of its moves, and shows which files a
  # restore makes durable; faketime runs one with a clock hours apart from
  # the store's)
  b3sum zstd curl openssl time python3 python3-yaml wrk nginx hyperfine restic strace faketime
  # runs the OpenID Connect provider of the sign-in tests, and the browser
  # engine that the sign-in pages are clicked in, driven over its DevTools
  # protocol
  nodejs chromium-headless-shell
  # the desktop client under a virtual display: a system tray, window control
  # and screenshots
  xvfb xauth x11-utils trayer xdotool imagemagick
  # colour emoji for the glyphs the pages show (the banner's, the padlock)
  fonts-noto-color-emoji
  # keeps every core busy while the suite is checked under load
  stress-ng
  # the forward proxy a person's environment names (http_proxy), in tests
  tinyproxy
  # asking another program's windows to close (X11)
  libxcb1-dev
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's nodejs comes without npm; a Node that brings its own needs none.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if ! apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    for p in "${missing[@]}"; do
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 ||
        echo "setup: cannot install Debian package $p" >&2
    done
    exit 1
  fi
fi

# nginx and tinyproxy are only run by the tests and benchmarks, on their own
# ports: keep the packaged services from holding ports 80 and 8888.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
  systemctl disable --now tinyproxy >/dev/null 2>&1 || true
fi

# Python side of the tests: moto's S3 server, boto3 and botocore, the AWS CLI
# and PyYAML. They come with the machine image; PyPI cannot be reached here.
problems=()
command -v moto_server >/dev/null 2>&1 || problems+=("moto_server (Python package moto with its server extras)")
command -v aws >/dev/null 2>&1 || problems+=("aws (the AWS command line)")
for mod in boto3 botocore moto yaml; do
  python3 -c "import $mod" >/dev/null 2>&1 || problems+=("Python module $mod for $(command -v python3)")
done
if ((${#problems[@]})); then
  printf 'setup: missing and not installable from Debian here:\n' >&2
  printf '  - %s\n' "${problems[@]}" >&2
  exit 1
fi

# The OpenID Connect provider of the sign-in tests, exactly as locked.
OIDC_DIR="$(cd "$(dirname "$0")/.." && pwd)/server/sso/tests/oidc"
if [ ! -f "$OIDC_DIR/node_modules/.package-lock.json" ] ||
   [ "$OIDC_DIR/package-lock.json" -nt "$OIDC_DIR/node_modules/.package-lock.json" ]; then
  echo "setup: installing the test OpenID Connect provider (npm ci)"
  (cd "$OIDC_DIR" && npm ci --no-audit --no-fund --loglevel=error) || {
    echo "setup: npm ci failed in $OIDC_DIR" >&2
    exit 1
  }
fi

echo "setup: ok"
