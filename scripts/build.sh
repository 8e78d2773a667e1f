#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--sanitize]
# Prints the build directory on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=OFF
build=build
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON; build=build-sanitize ;;
    *) echo "usage: scripts/build.sh [--sanitize]" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$build" -G Ninja -DVS_SANITIZE="$sanitize" >/dev/null
cmake --build "$build"
echo "$build"
