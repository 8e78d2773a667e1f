#!/usr/bin/env bash
# Installs what the programs need, builds them (without the test suite, in build-product) and
# starts the dashboard, the program the owner uses; it starts the monitoring service itself.
# Arguments go to vellastone-dashboard.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! scripts/install-deps.sh --product; then
  echo "run: the packages the programs need are not all installed (see above), so nothing was built" >&2
  exit 1
fi
build=$(scripts/build.sh --product)
exec "$build/bin/vellastone-dashboard" "$@"
