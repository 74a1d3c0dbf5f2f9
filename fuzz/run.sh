#!/bin/sh
# Runs every libFuzzer harness of a fuzzing build (make fuzz) for a number of
# seconds each, one after the other, from its seed corpus in fuzz/corpus/.
# New inputs go to BUILD/fuzz-corpus/<harness>/, never into the repository;
# a failing input goes to BUILD/fuzz-artifacts/. Prints one line per harness
# (seconds, executions, result) and exits 1 when any harness failed.
#
#   fuzz/run.sh BUILD SECONDS [HARNESS...]
set -u
# Absolute paths: a harness may change its working directory.
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -eq 0 ]; then
  set -- $(ls "$here/corpus")
fi
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=0
printf '%-16s %8s %12s  %s\n' harness seconds execs result
for name in "$@"; do
  bin="$build/fuzz/fuzz_$name"
  log="$build/fuzz-logs/$name.log"
  if [ ! -x "$bin" ]; then
    printf '%-16s %8s %12s  %s\n' "$name" - - "not built"
    failed=1
    continue
  fi
  mkdir -p "$build/fuzz-corpus/$name"
  start=$(date +%s)
  # -close_fd_mask=3: the code under test prints freely; libFuzzer and the
  # sanitizers still report on a copy of standard error.
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$name-" "$build/fuzz-corpus/$name" "$here/corpus/$name" >"$log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    result=clean
  else
    result="FAILED (exit $rc; see $log)"
    failed=1
  fi
  printf '%-16s %8s %12s  %s\n' "$name" "$took" "${execs:-?}" "$result"
done
exit $failed
