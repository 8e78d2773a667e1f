#!/usr/bin/env bash
# Installs every dependency, builds everything and runs the whole test suite inside a private
# network namespace. Usage: scripts/test.sh [--sanitize] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_args=()
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) build_args+=(--sanitize) ;;
    *) ctest_args+=("$arg") ;;
  esac
done
scripts/install-deps.sh
build=$(scripts/build.sh "${build_args[@]}")
exec scripts/netns-run.sh ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${ctest_args[@]}"
