#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--sanitize | --product]
#   --sanitize  everything, with the address and undefined-behaviour sanitizers, in build-sanitize
#   --product   the programs alone, without the tests, benchmarks and fuzz targets
# Prints the build directory on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=OFF
suite=ON
build=build
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON; build=build-sanitize ;;
    --product) suite=OFF ;;
    *) echo "usage: scripts/build.sh [--sanitize | --product]" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$build" -G Ninja -DVS_SANITIZE="$sanitize" -DVS_BUILD_TESTS="$suite" -DVS_BUILD_BENCH="$suite" >/dev/null
cmake --build "$build"
echo "$build"
