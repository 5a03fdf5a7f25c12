#!/usr/bin/env bash
# Complete sign-ins (start, the provider's login and consent pages, callback,
# handoff) against the tests' local OpenID Connect provider, printed beside
# the provider's own token-endpoint time measured in the same run.
# Builds nothing: the build must exist in $QB_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QB_BUILD_DIR:-build}
TOOL=$BUILD_DIR/bench/sso-signin-bench
if [[ ! -x $TOOL ]]; then
  echo "sso-signin-bench not found in $BUILD_DIR (build the tree first)" >&2
  exit 2
fi
STATE=$(mktemp -d "${TMPDIR:-/tmp}/sso-signin-XXXXXX")
trap 'python3 server/sso/tests/oidc/oidc_fixture.py stop "$STATE"; rm -rf "$STATE"' EXIT
python3 server/sso/tests/oidc/oidc_fixture.py start "$STATE"
"$TOOL" "$STATE" "${SSO_SIGNIN_ROUNDS:-20}"
