#!/usr/bin/env bash
# Installs every dependency, builds everything and runs the product. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=$(scripts/build.sh | tail -n 1)
program="$build/bin/vellastone-pot"
if [ ! -x "$program" ]; then
  echo "run: $program is not part of this build yet" >&2
  exit 1
fi
exec "$program" "$@"
