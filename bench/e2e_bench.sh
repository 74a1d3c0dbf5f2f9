#!/bin/sh
# End to end on the simulated node: an emulator feeds a program, which ships
# RAW blocks of 64 KiB in transfer mode 3 (overlap on) to xfer-sink (checking
# every record, writing nothing) over loopback.
#   readout: x2vb-emu --rate 0 (64 KiB bridge buffers, one crate of N items)
#            -> vxreadout -> xfer-sink
#   merger:  asp-emu --rate 0 (6 ASPs) -> tsmerger -> xfer-sink
# Figure: MB/s of accepted data (the readout's accepted crate bytes, the
# merger's items x 8 bytes) from the emulator's start until the program has
# taken it all in; baseline: xfer-replay --overlap --preload with the same
# block size and the same number of bytes into xfer-sink, in the same script
# (MB/s as the sink counts them, from its first byte to its last).
# Also the program's CPU seconds (user + system, all its threads, from
# /proc/PID/stat) per GB and per second of wall time (1.00 = one processor),
# and the emulator's per second of wall time (from time(1)).
# Medians of several rounds.
#
#   bench/e2e_bench.sh <builddir>
#   E2E_BENCH_ROUNDS (default 3), E2E_BENCH_MB (default 128), E2E_BENCH_ITEMS
#   (readout items per crate, default "64 4"), E2E_BENCH_PATHS (default
#   "readout merger round-trip web"), E2E_BENCH_REQUESTS (round trips, default
#   300), E2E_BENCH_WEB_SECONDS (each span of the web path, default 5)
set -eu

if [ $# -lt 1 ]; then
  echo "Usage: $0 <builddir>" >&2
  exit 1
fi
bin=$(cd "$1" && pwd)/bin
rounds=${E2E_BENCH_ROUNDS:-3}
mb=${E2E_BENCH_MB:-128}
item_counts=${E2E_BENCH_ITEMS:-64 4}
paths=${E2E_BENCH_PATHS:-readout merger round-trip web}
wanted() { case " $paths " in *" $1 "*) return 0 ;; esac; return 1; }
block=65536
for tool in xfer-sink xfer-replay vxreadout x2vb-emu tsmerger asp-emu runctl nvctl dacqweb sasctl; do
  [ -x "$bin/$tool" ] || { echo "e2e_bench: $bin/$tool not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/e2e-bench-XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  [ -z "${VXDAQ_SHM_DIR:-}" ] || { p=$(cat "$VXDAQ_SHM_DIR/exec.pid" 2>/dev/null || true); [ -z "$p" ] || kill "$p" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

now() { date +%s.%N; }
median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# CPU seconds of a process so far (all its threads).
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}
# Waits (bounded) until the command succeeds.
wait_until() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ $i -lt "${3:-3000}" ] || {
      echo "e2e_bench: timed out waiting for: $2" >&2
      cat "$tmp/emu.out" >&2 2>/dev/null || true
      echo "e2e_bench: DACQ_Stats 0, 1: $("$bin/nvctl" 0 DACQ_Stats 2>&1) $("$bin/nvctl" 1 DACQ_Stats 2>&1)" >&2
      exit 1
    }
    sleep 0.01
  done
}

# A sink on a fresh port: sets sink and port.
start_sink() {
  : >"$tmp/sink.out"
  "$bin/xfer-sink" --port 0 --bind 127.0.0.1 --mode 3 --quiet --connections 1 >>"$tmp/sink.out" 2>&1 &
  sink=$!
  pids="$pids $sink"
  wait_until 'grep -q "listening on port [0-9][0-9]*$" "$tmp/sink.out"' "xfer-sink to listen"
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$tmp/sink.out")
}

# A fresh node with the settings both programs share.
fresh_node() {
  VXDAQ_SHM_DIR="$tmp/node"
  rm -rf "$VXDAQ_SHM_DIR"
  mkdir -p "$VXDAQ_SHM_DIR"
  VXDAQ_LOGGER="$VXDAQ_SHM_DIR/logger"
  : >"$VXDAQ_LOGGER"
  VXDAQ_SIM=1
  VXDAQ_RUNDB="$VXDAQ_SHM_DIR/runs.sqlite"
  export VXDAQ_SHM_DIR VXDAQ_LOGGER VXDAQ_SIM VXDAQ_RUNDB
  "$bin/runctl" set TS_Server 127.0.0.1 >/dev/null
  "$bin/nvctl" TS_Port "$port" >/dev/null
  "$bin/nvctl" Format_Option 4 >/dev/null
  "$bin/nvctl" Xfer_Option 3 >/dev/null
  "$bin/nvctl" Output_BufferSize "$block" >/dev/null
}

# The program's exec: its pid once published, kept for the clean-up.
exec_pid() {
  wait_until '[ "$("$bin/nvctl" PID_EXEC)" -gt 1 ] 2>/dev/null' "the exec's pid"
  "$bin/nvctl" PID_EXEC | tee "$VXDAQ_SHM_DIR/exec.pid"
}

# Ends the run and the program; the sink ends with the connection.
finish() {
  "$bin/runctl" stop >/dev/null || true
  kill "$1" 2>/dev/null || true
  wait "$sink" 2>/dev/null || true
  rm -f "$VXDAQ_SHM_DIR/exec.pid"
  pids=""
}

# The run going from start-up: setup, stop, go.
go_run() {
  "$bin/runctl" setup >/dev/null && "$bin/runctl" stop >/dev/null && "$bin/runctl" go >/dev/null
}

# vxreadout on a fresh node shipping to a fresh sink, its run going; sets pid.
start_readout() {
  start_sink
  fresh_node
  "$bin/nvctl" X2VB_BufferSize 64 >/dev/null
  "$bin/nvctl" DACQ_TxEnable 1 >/dev/null
  "$bin/vxreadout" bench >"$tmp/program.out" 2>&1
  pid=$(exec_pid)
  wait_until 'grep -q "SIGBUS and SIGSEGV traps setup" "$tmp/program.out"' "vxreadout to start"
  go_run
}

# Marks the start of the measured span (the program's CPU and the clock).
span_start() {
  c0=$(cpu_of "$pid")
  t0=$(now)
}

# Ends the span and the run; prints "MB/s cpu-s/GB cpu/wall emu/wall" for
# the given accepted bytes.
span_report() {
  t1=$(now)
  c1=$(cpu_of "$pid")
  finish "$pid"
  awk -v b="$1" -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v e="$(cat "$tmp/emu.time")" \
    'BEGIN { t = t1 - t0; c = c1 - c0; split(e, u, " ");
             printf "%.1f %.2f %.2f %.2f\n", b / t / 1e6, c / (b / 1e9), c / t, (u[1] + u[2]) / t }'
}

# One readout run with N items per crate.
run_readout() {
  items=$1
  start_readout
  buffers=$((mb * 1048576 / block))
  span_start
  /usr/bin/time -o "$tmp/emu.time" -f "%U %S" "$bin/x2vb-emu" --rate 0 --items "$items" --buffers "$buffers" \
    >"$tmp/emu.out" 2>&1
  wait_until '[ "$("$bin/nvctl" 0 DACQ_Stats)" -ge "$buffers" ]' "the readout to take every buffer" 12000
  span_report "$("$bin/nvctl" 1 DACQ_Stats)"
}

# The same for the merger with six ASPs.
run_merger() {
  start_sink
  fresh_node
  for a in 0 1 2 3 4 5; do "$bin/nvctl" "$a" Merge_AspsInUse 1 >/dev/null; done
  "$bin/nvctl" DACQ_PollTicks 100 >/dev/null
  "$bin/tsmerger" -f >"$tmp/program.out" 2>&1 &
  pids="$pids $!"
  pid=$(exec_pid)
  wait_until 'grep -q "now ready to be initialised and started" "$tmp/program.out"' "tsmerger to start"
  go_run
  items=$((mb * 1048576 / 8 / 6 / 8 * 8))
  span_start
  /usr/bin/time -o "$tmp/emu.time" -f "%U %S" "$bin/asp-emu" --asps 0,1,2,3,4,5 --items "$items" --rate 0 \
    >"$tmp/emu.out" 2>&1
  wait_until '[ "$("$bin/nvctl" 1 DACQ_Stats)" -ge $((items * 6)) ]' "the merger to take every item" 12000
  span_report $(( $("$bin/nvctl" 1 DACQ_Stats) * 8 ))
}

# MB/s of xfer-replay sending the same bytes in blocks of the same size, as
# the sink measured them (first to last byte: without the replay's start-up
# and preloading).
run_replay() {
  start_sink
  "$bin/xfer-replay" --port "$port" --mode 3 --block-size "$block" --overlap --preload "$tmp/blocks.dat" \
    >"$tmp/replay.out" 2>&1 || { cat "$tmp/replay.out" >&2; exit 1; }
  wait "$sink" || { cat "$tmp/sink.out" >&2; exit 1; }
  pids=""
  sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p' "$tmp/sink.out" | tail -n 1
}

# The replayed bytes: as many as the programs deliver, in whole block slices.
head -c $((mb * 1048576 / (block - 32) * (block - 32))) /dev/urandom >"$tmp/blocks.dat"

printf '%-16s %9s %12s %7s %9s %9s %9s\n' path "MB/s" "replay MB/s" ratio "cpu s/GB" "cpu/wall" "emu/wall"
report() {
  name=$1 kind=$2
  : >"$tmp/ours"; : >"$tmp/base"; : >"$tmp/cpu"; : >"$tmp/load"; : >"$tmp/emu"
  r=0
  while [ $r -lt "$rounds" ]; do
    run_replay >>"$tmp/base"
    result=$($kind) || exit 1
    set -- $result
    echo "$1" >>"$tmp/ours"; echo "$2" >>"$tmp/cpu"; echo "$3" >>"$tmp/load"; echo "$4" >>"$tmp/emu"
    r=$((r + 1))
  done
  ours=$(median <"$tmp/ours"); base=$(median <"$tmp/base")
  printf '%-16s %9.1f %12.1f %7.2f %9.2f %9.2f %9.2f\n' "$name" "$ours" "$base" \
    "$(awk -v a="$ours" -v b="$base" 'BEGIN { print a / b }')" "$(median <"$tmp/cpu")" "$(median <"$tmp/load")" \
    "$(median <"$tmp/emu")"
}
if wanted readout; then
  for items in $item_counts; do
    report "readout ${items} items" "run_readout $items"
  done
fi
wanted merger && report "merger 6 ASPs" run_merger

# What the web page costs the readout: the readout going at full rate (64
# items per crate) with a 16 M-channel spectrum registered and dacqweb
# serving the node at its defaults (batch task, nice 10, period 1 s). Spans
# with dacqweb idle, the baseline; and spans of 12 client loops
# (Python, one connection per request) reading the spectrum in 4096 bins:
# all the same read (shared: one pass a period), and every request its own
# bin count (a pass per request, one at a time: only the priority keeps the
# readout's share).
# Figures per span: the readout's buffers a second and their ratio to the
# mean of the idle spans (one before, one after the loaded ones); dacqweb's CPU seconds (all threads: HTTP, JSON, the passes over
# the spectrum) and the readout exec's, each per second of wall time (1.00 =
# one processor); the requests answered a second.
if wanted web; then
  web_seconds=${E2E_BENCH_WEB_SECONDS:-5}
  start_readout
  "$bin/sasctl" create Big 16777216 >/dev/null
  "$bin/x2vb-emu" --rate 0 --items 64 >"$tmp/emu.out" 2>&1 &
  emu=$!
  pids="$pids $emu"
  "$bin/dacqweb" --port 0 >"$tmp/web.out" 2>&1 &
  web=$!
  pids="$pids $web"
  wait_until 'grep -q "serving http" "$tmp/web.out"' "dacqweb to listen"
  web_port=$(sed -n 's/.*serving http:\/\/127.0.0.1:\([0-9]*\)\/.*/\1/p' "$tmp/web.out")
  wait_until '[ "$("$bin/nvctl" 0 DACQ_Stats)" -ge 100 ]' "the readout to go"
  # Idle spans before and after the loaded ones: the baseline is their mean,
  # so a drift of the machine's other load counts against neither side.
  : >"$tmp/web.spans"
  for load in idle same distinct idle; do
    b0=$("$bin/nvctl" 0 DACQ_Stats); w0=$(cpu_of "$web"); e0=$(cpu_of "$pid"); t0=$(now)
    if [ "$load" = idle ]; then
      sleep "$web_seconds"
      requests=0
    else
      requests=$(python3 - "$web_port" "$web_seconds" "$load" <<'PY'
import http.client, sys, threading, time
port, seconds, load = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
end = time.monotonic() + seconds
done = [0] * 12
def loop(k):
    while time.monotonic() < end:
        bins = 4096 if load == "same" else 4096 - (k * 300 + done[k]) % 4000
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/api/spectrum?name=Big&bins=%d" % bins)
        if c.getresponse().status == 200:
            done[k] += 1
        c.close()
threads = [threading.Thread(target=loop, args=(k,)) for k in range(12)]
for t in threads: t.start()
for t in threads: t.join()
print(sum(done))
PY
)
    fi
    t1=$(now); b1=$("$bin/nvctl" 0 DACQ_Stats); w1=$(cpu_of "$web"); e1=$(cpu_of "$pid")
    echo "$load $b0 $b1 $t0 $t1 $w0 $w1 $e0 $e1 $requests" >>"$tmp/web.spans"
  done
  awk 'BEGIN { printf "%-24s %10s %7s %9s %9s %8s\n", "web page load", "buffers/s", "ratio", "web cpu", "exec cpu", "req/s" }
       { t = $5 - $4; n[NR] = $1; r[NR] = ($3 - $2) / t; w[NR] = ($7 - $6) / t; e[NR] = ($9 - $8) / t; q[NR] = $10 / t
         if ($1 == "idle") { idle += r[NR]; idles++ } }
       END { base = idle / idles
             for (i = 1; i <= NR; i++) {
               l = n[i] == "idle" ? "idle" : "12 loops, " n[i] " reads"
               printf "%-24s %10.0f %7.2f %9.2f %9.2f %8.1f\n", l, r[i], r[i] / base, w[i], e[i], q[i] } }' "$tmp/web.spans"
  kill "$web" "$emu" 2>/dev/null || true
  wait "$web" "$emu" 2>/dev/null || true
  finish "$pid"
fi
wanted round-trip || exit 0

# Run-control round trip while the readout goes, at full rate and at 20000
# events a second (64 items per crate): the acknowledge action (SIGUSR2 19)
# through the run-control library as runctl, the web page and the Python
# module make it (find the exec, send, wait for EXEC_Action back at 0, read
# the reply), from the Python module. Microseconds.
for rate in 0 20000; do
  start_readout
  "$bin/x2vb-emu" --rate "$rate" --items 64 >"$tmp/emu.out" 2>&1 &
  emu=$!
  pids="$pids $emu"
  wait_until '[ "$("$bin/nvctl" 0 DACQ_Stats)" -ge 100 ]' "the readout to go"
  label="round trip"
  [ "$rate" = 0 ] || label="round trip $rate/s"
  PYTHONPATH="$(dirname "$bin")/python" python3 - "${E2E_BENCH_REQUESTS:-300}" "$label" <<'PY'
import sys, time
import vxdaq
n, label = int(sys.argv[1]), sys.argv[2]
samples = []
for _ in range(n):
    t0 = time.perf_counter_ns()
    vxdaq.control.ack(timeout=5)
    samples.append((time.perf_counter_ns() - t0) / 1000)
    time.sleep(0.002)
samples.sort()
print("%-16s median %.0f us, p99 %.0f us (%d requests while going)"
      % (label, samples[len(samples) // 2], samples[min(len(samples) - 1, len(samples) * 99 // 100)], n))
PY
  kill "$emu" 2>/dev/null || true
  wait "$emu" 2>/dev/null || true
  finish "$pid"
done
