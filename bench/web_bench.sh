#!/bin/sh
# What dacqweb costs the node while it serves a going run: its processor
# share (user + system time of all its threads, from /proc/PID/stat, over
# the wall time; 100 % = one processor) and its resident memory (VmRSS at
# the end, VmHWM the peak), with alarms judged every sample and three page
# clients each holding the event stream open and polling /api/alarms as the
# page does. The run: x2vb-emu at 20000 events/s -> vxreadout -> xfer-sink.
# Goal: below 2 % of one processor and 64 MiB.
#
#   bench/web_bench.sh <builddir>
#   WEB_BENCH_SECONDS (default 60; 600 for the ten-minute figure)
set -eu

if [ $# -lt 1 ]; then
  echo "Usage: $0 <builddir>" >&2
  exit 1
fi
bin=$(cd "$1" && pwd)/bin
secs=${WEB_BENCH_SECONDS:-60}
node=$(mktemp -d "${TMPDIR:-/tmp}/vxdaq-webbench-XXXXXX")
export VXDAQ_SHM_DIR="$node" VXDAQ_LOGGER="$node/logger" VXDAQ_SIM=1
: >"$VXDAQ_LOGGER"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$node"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Waits (at most 20 s) until FILE holds PATTERN.
wait_for() {
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "web_bench: no '$2' in $1" >&2; cat "$1" >&2; exit 1; }
    sleep 0.1
  done
}
cpu_ticks() { awk '{ s = $0; sub(/.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }

"$bin/xfer-sink" --port 0 --bind 127.0.0.1 --quiet >"$node/sink.out" 2>&1 &
pids="$!"
wait_for "$node/sink.out" "listening on port"
"$bin/runctl" set TS_Server 127.0.0.1 >/dev/null
"$bin/nvctl" TS_Port "$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$node/sink.out")" >/dev/null
"$bin/nvctl" DACQ_TxEnable 1 >/dev/null
"$bin/vxreadout" bench >"$node/vxreadout.out" 2>&1
wait_for "$node/vxreadout.out" "SIGBUS and SIGSEGV traps setup"
pids="$pids $("$bin/nvctl" PID_EXEC)"
"$bin/dacqweb" --port 0 >"$node/web.out" 2>&1 &
web=$!
pids="$pids $web"
wait_for "$node/web.out" "serving http"
url=$(sed -n 's/.*serving \(http[^ ]*\).*/\1/p' "$node/web.out")
for action in setup stop go; do "$bin/runctl" "$action" >/dev/null; done
"$bin/x2vb-emu" --rate 20000 --events-per-buffer 100 >"$node/emu.out" 2>&1 &
pids="$pids $!"
for c in 1 2 3; do
  python3 -c '
import sys, threading, time, urllib.request
url, secs = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + secs
def stream():
    with urllib.request.urlopen(url + "api/events", timeout=10) as r:
        while time.monotonic() < end and r.readline():
            pass
threading.Thread(target=stream, daemon=True).start()
while time.monotonic() < end:
    urllib.request.urlopen(url + "api/alarms", timeout=10).read()
    time.sleep(1)
' "$url" "$((secs + 10))" >/dev/null 2>&1 &
  pids="$pids $!"
done
sleep 5  # the clients connect, the charts' first loads pass
hz=$(getconf CLK_TCK)
t0=$(cpu_ticks "$web")
w0=$(date +%s.%N)
sleep "$secs"
t1=$(cpu_ticks "$web")
w1=$(date +%s.%N)
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$web/status")
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$web/status")
events=$("$bin/nvctl" 2 DACQ_Stats | awk '{ print $NF }')
awk -v t="$((t1 - t0))" -v hz="$hz" -v w0="$w0" -v w1="$w1" -v rss="$rss" -v hwm="$hwm" -v ev="$events" '
BEGIN {
  wall = w1 - w0
  printf "dacqweb over %.0f s (going run, %d events read, 3 page clients): %.2f %% of one processor, RSS %.1f MiB (peak %.1f MiB)\n",
         wall, ev, 100 * t / hz / wall, rss / 1024, hwm / 1024
}'
