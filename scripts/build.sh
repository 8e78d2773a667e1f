#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--sanitize | --product]
#   (default)   everything: the programs, the tests and the benchmarks, in build
#   --sanitize  everything, with the address and undefined-behaviour sanitizers, in build-sanitize
#   --product   the programs alone, without the tests, benchmarks and fuzz targets, in
#               build-product (a tree of its own, so that it never offers the suite's tests)
# The build's progress and errors go to standard error; on success the build directory is printed
# on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=OFF
suite=ON
build=build
usage() { echo "usage: scripts/build.sh [--sanitize | --product]" >&2; exit 2; }
[ $# -le 1 ] || usage
case "${1:-}" in
  '') ;;
  --sanitize) sanitize=ON; build=build-sanitize ;;
  --product) suite=OFF; build=build-product ;;
  *) usage ;;
esac
say() { echo "build: $*" >&2; }

# CMake's own report is shown only when configuring fails.
if [ -f "$build/build.ninja" ]; then
  say "configuring $build/"
else
  say "configuring $build/ (its first build takes several minutes)"
fi
if ! out=$(cmake -S . -B "$build" -G Ninja -DVS_SANITIZE="$sanitize" -DVS_BUILD_TESTS="$suite" -DVS_BUILD_BENCH="$suite" 2>&1); then
  echo "$out" >&2
  say "configuring $build/ failed (CMake's messages above); a missing tool or library is installed by scripts/install-deps.sh"
  exit 1
fi
say "building $build/"
if ! cmake --build "$build" >&2; then
  say "building $build/ failed at the step marked FAILED above, whose output follows that line"
  exit 1
fi
echo "$build"
