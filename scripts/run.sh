#!/usr/bin/env bash
# Installs what the programs need, builds them (without the test suite) and starts the dashboard,
# the program the owner uses; it starts the monitoring service itself. Arguments go to
# vellastone-dashboard.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --product
build=$(scripts/build.sh --product | tail -n 1)
exec "$build/bin/vellastone-dashboard" "$@"
