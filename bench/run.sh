#!/bin/sh
# Runs every benchmark of a build: each executable in <builddir>/bench, then
# each bench/*_bench.sh script (given the build directory). Everything runs
# against a private, temporary shared-memory directory, removed at the end.
#
#   bench/run.sh <builddir> [benchmark arguments...]
set -eu

if [ $# -lt 1 ]; then
  echo "Usage: $0 <builddir> [benchmark arguments...]" >&2
  exit 1
fi
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)

VXDAQ_SHM_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vxdaq-bench-XXXXXX")
export VXDAQ_SHM_DIR
export VXDAQ_RUNDB="$VXDAQ_SHM_DIR/runs.sqlite"
trap 'rm -rf "$VXDAQ_SHM_DIR"' EXIT INT TERM

status=0
found=0
for program in "$build"/bench/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  found=1
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
done
for script in "$here"/*_bench.sh; do
  [ -f "$script" ] || continue
  found=1
  echo "== $(basename "$script")"
  sh "$script" "$build" || status=1
done
if [ "$found" = 0 ]; then
  echo "$0: no benchmarks in $build/bench (is Google Benchmark installed?)" >&2
  exit 1
fi
exit $status
