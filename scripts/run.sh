#!/usr/bin/env bash
# Installs every dependency, builds everything and starts the dashboard, the program the owner
# uses; it starts the monitoring service itself. Arguments go to vellastone-dashboard.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=$(scripts/build.sh | tail -n 1)
exec "$build/bin/vellastone-dashboard" "$@"
