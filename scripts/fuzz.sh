#!/usr/bin/env bash
# Runs one engine's fuzz target by hand, longer than the test command does, with the test command's
# own options: the sanitizers halt on the first report (with the suppressions of
# engine/testkit/ubsan.supp), the corpus grows in the build tree and a crashing input is kept in
# <build>/fuzz-artifacts/. Usage: scripts/fuzz.sh <target> [seconds] [build directory]
# (defaults: 600 seconds, build). scripts/fuzz.sh --list names the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--list" ]; then
  ctest --test-dir "${2:-build}" -N -R '_fuzz$' | sed -n 's/^ *Test *#[0-9]*: //p'
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: scripts/fuzz.sh <target> [seconds] [build directory] | --list [build directory]" >&2
  exit 2
fi
target=$1 seconds=${2:-600} build=${3:-build}
case "$seconds" in ''|*[!0-9]*) echo "fuzz: seconds must be a whole number" >&2; exit 2 ;; esac
spec=$(ctest --test-dir "$build" -R "^${target}\$" --show-only=json-v1 | jq -c '.tests[0] // empty')
if [ -z "$spec" ]; then
  echo "fuzz: no fuzz target $target in $build (scripts/fuzz.sh --list names them)" >&2
  exit 2
fi
mapfile -t cmd < <(jq -r '.command[]' <<<"$spec" | sed "s/^-max_total_time=.*/-max_total_time=$seconds/")
mapfile -t env < <(jq -r '.properties[]? | select(.name == "ENVIRONMENT") | .value[]' <<<"$spec")
dir=$(jq -r '.properties[]? | select(.name == "WORKING_DIRECTORY") | .value' <<<"$spec")
cd "${dir:-.}"
exec env "${env[@]}" "${cmd[@]}"
