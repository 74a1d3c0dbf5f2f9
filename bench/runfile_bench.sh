#!/bin/sh
# Stored runs into NumPy and HDF5: a 1 GB-class run made by blockgen (EXOGAM,
# 16 KiB blocks, 16 items an event) in a temporary directory, read whole
# through vxdaq.runfile in batches and exported with vxdaq-export; each as
# MB/s of the file and as a ratio to `blockdump -s` on the same file (the
# baseline: the same block checks, nothing handed out). The file is read
# once before timing, so every pass reads from the page cache. The run and
# the HDF5 file are deleted at the end.
#
#   bench/runfile_bench.sh <builddir>
#   RUNFILE_BENCH_MB (default 1024), RUNFILE_BENCH_ROUNDS (default 3; median)
set -eu

if [ $# -lt 1 ]; then
  echo "Usage: $0 <builddir>" >&2
  exit 1
fi
bin=$(cd "$1" && pwd)/bin
mb=${RUNFILE_BENCH_MB:-1024}
rounds=${RUNFILE_BENCH_ROUNDS:-3}
for tool in blockgen blockdump vxdaq-python vxdaq-export; do
  [ -x "$bin/$tool" ] || { echo "runfile_bench: $bin/$tool not built" >&2; exit 1; }
done
"$bin/vxdaq-python" -c "import h5py" 2>/dev/null || { echo "runfile_bench: h5py missing" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/runfile-bench-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM

# An event of 16 items takes 14 + 64 bytes of an EXOGAM block.
events=$((mb * 1048576 / 78))
"$bin/blockgen" --events "$events" --items 16 --block-size 16384 "$tmp/run.blk" >/dev/null
bytes=$(stat -c %s "$tmp/run.blk")
cat "$tmp/run.blk" >/dev/null

seconds() {  # "wall cpu" seconds of a command (cpu: user + system of it and its children), output discarded
  python3 -c 'import resource, subprocess, sys, time
t = time.perf_counter(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{time.perf_counter() - t:.3f} {u.ru_utime + u.ru_stime:.3f}")' "$@"
}
median() {  # of column $1 of the lines read
  awk -v c="$1" '{ print $c }' | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

read_py='import sys
from vxdaq import runfile
words = 0
for batch in runfile.open(sys.argv[1]):
    words += len(batch.words)
print(words)'

: >"$tmp/dump" ; : >"$tmp/read" ; : >"$tmp/export"
i=0
while [ $i -lt "$rounds" ]; do
  seconds "$bin/blockdump" -s "$tmp/run.blk" >>"$tmp/dump"
  seconds "$bin/vxdaq-python" -c "$read_py" "$tmp/run.blk" >>"$tmp/read"
  seconds "$bin/vxdaq-export" "$tmp/run.blk" "$tmp/run.h5" >>"$tmp/export"
  h5=$(stat -c %s "$tmp/run.h5")
  rm -f "$tmp/run.h5"
  i=$((i + 1))
done
# CPU time is the figure on a loaded machine (wall time stretches with the
# load average, printed first); wall time is shown beside it.
for what in dump read export; do
  eval "${what}_wall=\$(median 1 <\"\$tmp/$what\") ${what}_cpu=\$(median 2 <\"\$tmp/$what\")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v b="$bytes" -v h="$h5" -v n="$rounds" -v dw="$dump_wall" -v dc="$dump_cpu" -v rw="$read_wall" \
    -v rc="$read_cpu" -v ew="$export_wall" -v ec="$export_cpu" 'BEGIN {
  mb = b / 1e6
  printf "run of %.0f MB (%d rounds, medians; HDF5 file %.0f MB, %.2f of the run)\n", mb, n, h / 1e6, h / b
  printf "%-24s %7s %7s %9s %9s\n", "", "cpu s", "wall s", "cpu MB/s", "wall MB/s"
  printf "%-24s %7.2f %7.2f %9.1f %9.1f\n", "blockdump -s (baseline)", dc, dw, mb / dc, mb / dw
  printf "%-24s %7.2f %7.2f %9.1f %9.1f  %.2f x blockdump -s by cpu (goal >= 0.5)\n", "read into NumPy batches",
         rc, rw, mb / rc, mb / rw, dc / rc
  printf "%-24s %7.2f %7.2f %9.1f %9.1f  %.2f x blockdump -s by cpu (goal >= 100 MB/s)\n", "export to HDF5",
         ec, ew, mb / ec, mb / ew, dc / ec
}'
