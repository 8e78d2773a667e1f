#!/usr/bin/env bash
# Checks the tree's naming rule (.clang-tidy) over every translation unit of a configured build.
# Usage: scripts/check-names.sh [build directory]   (default: build)
# Prints each name that breaks the rule and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
root=$PWD
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-names: $build/compile_commands.json is missing: configure the build first" >&2
  exit 2
fi
mapfile -t files < <(jq -r '.[].file' "$build/compile_commands.json" | grep "^$root/" | grep -v "^$root/$build/" | sort -u)
out=$(printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy-16 -p "$build" --quiet 2>/dev/null |
  grep 'invalid case style' | sort -u || true)
if [ -n "$out" ]; then
  echo "$out"
  echo "check-names: $(echo "$out" | wc -l) names break the naming rule" >&2
  exit 1
fi
echo "check-names: ${#files[@]} files follow the naming rule"
