#!/bin/sh
# The main job, scripted: a session on a private simulated node, showing what
# each part of the system does, the way a run-control agent and an operator
# would see it. Usage: demo.sh BINDIR
set -eu
BIN=$(cd "${1:-build/bin}" && pwd)
export VXDAQ_SHM_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vxdaq-demo-XXXXXX")"
export VXDAQ_LOGGER="$VXDAQ_SHM_DIR/logger"
export VXDAQ_SIM=1
export VXDAQ_RUNDB="$VXDAQ_SHM_DIR/runs.sqlite"
export VXDAQ_GANIL_ADDR_PORT=0 VXDAQ_GANIL_DATA_PORT=0
WORK="$VXDAQ_SHM_DIR/work"
mkdir "$WORK"
: >"$VXDAQ_LOGGER"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$VXDAQ_SHM_DIR"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*" | sed "s|$BIN/||g; s|$WORK/||g"; "$@"; }
# Waits (at most 10 s) until the shell test CONDITION holds; otherwise says
# WHAT did not happen, shows LOG and fails.  wait_until CONDITION WHAT LOG
wait_until() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "demo: $2" >&2; cat "$3" >&2; exit 1; }
    sleep 0.05
  done
}
# Waits (at most 10 s) until FILE holds a line matching PATTERN.
wait_for() {
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "demo: timed out waiting for '$2' in $1" >&2; cat "$1" >&2; exit 1; }
    sleep 0.05
  done
}

say "1. NetVars: a run-control agent configures the programs through named shared-memory variables"
echo "(private node: $VXDAQ_SHM_DIR)"
run "$BIN/nvctl" Output_BufferSize 16384 y
run "$BIN/nvctl" 2 DACQ_Stats 0x10 y
run "$BIN/nvctl" EXEC_Action 3
echo "-- what the agent sees: every variable is a 4048-byte object, created on first use"
run "$BIN/nvctl" EXEC_Action
run "$BIN/nvctl" Never_Written_Before
ls -l "$VXDAQ_SHM_DIR" | grep NetVar_ | awk '{print $5, $NF}'
echo "-- errors are reported, nothing is half-written"
run "$BIN/nvctl" 504 EXEC_Action || true
run "$BIN/nvctl" EXEC_Action 12abc || true
run "$BIN/nvctl" EXEC_Action

say "2. The simulated VME node: the bus the X2VB bridge and the ASPs sit on"
run "$BIN/simctl" write A24 0xE00000 0x00010002      # a word in the X2VB register window
run "$BIN/simctl" write A32 0x4000000 0xC0050123 0x00000007   # the bridge's buffer RAM
run "$BIN/simctl" read A32 0x4000000 2
run "$BIN/simctl" irq 0xF0                            # nobody has registered for it yet

say "3. Spectra: the owner creates them, the programs find them through the registry"
run "$BIN/sasctl" create Ge5.20MeV 1024
run "$BIN/sasctl" create Clover3.GeA.4MeV.q1 4096
run "$BIN/sasctl" fill Ge5.20MeV --gauss 300 12 4000 --seed 1
run "$BIN/sasctl" fill Ge5.20MeV --gauss 700 20 2500 --seed 2
run "$BIN/sasctl" list
run "$BIN/sasctl" index Clover3.GeA.4MeV.q1
COLUMNS=72 run "$BIN/sasctl" plot Ge5.20MeV --height 12

say "4. Event output and transfer: synthetic events -> blocks -> tape server -> checked"
run "$BIN/blockgen" --format exogam --block-size 16384 --events 5000 --items 8 "$WORK/run1.blocks"
run "$BIN/blockdump" -s "$WORK/run1.blocks"
"$BIN/xfer-sink" --mode 3 --port 0 --bind 127.0.0.1 --output "$WORK/tape" --connections 1 >"$WORK/sink.out" 2>&1 &
pids="$!"
wait_for "$WORK/sink.out" "listening on port"
PORT=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$WORK/sink.out")
echo "(xfer-sink, the tape server, listens on port $PORT)"
run "$BIN/xfer-replay" --port "$PORT" --mode 3 --block-size 16384 --overlap "$WORK/run1.blocks"
wait $pids || true
pids=""
sed 's/^/  sink: /' "$WORK/sink.out"
run "$BIN/blockdump" -s "$WORK/tape.1.0"
run cmp "$WORK/run1.blocks" "$WORK/tape.1.0" && echo "the tape holds exactly the blocks that were sent"
echo "-- the first events of the first block:"
"$BIN/blockdump" "$WORK/tape.1.0" | head -n 8

say "5. The GANIL link: the readout side serves blocks, a GANIL acquisition peer takes them"
"$BIN/ganil-feed" -n 6 -e 3 demo-readout >"$WORK/feed.out" 2>&1 &
pids="$!"
wait_for "$WORK/feed.out" "listening:"
APORT=$(sed -n 's/.*address port \([0-9]*\).*/\1/p' "$WORK/feed.out")
DPORT=$(sed -n 's/.*data port \([0-9]*\).*/\1/p' "$WORK/feed.out")
run "$BIN/ganil-peer" -a "$APORT" -d "$DPORT" -b -o "$WORK/ganil.blocks"
wait $pids || true
pids=""
sed 's/^/  feed: /' "$WORK/feed.out"

say "6. The message logger: what the programs reported while the demo ran"
run "$BIN/logread" "$VXDAQ_LOGGER"

say "7. A readout run on the simulated node: vxreadout, the X2VB emulator, a tape server, run control"
"$BIN/xfer-sink" --port 0 --bind 127.0.0.1 --output "$WORK/run" >"$WORK/runsink.out" 2>&1 &
SINK=$!
pids="$SINK"
wait_for "$WORK/runsink.out" "listening on port"
PORT=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$WORK/runsink.out")
echo "(xfer-sink, the tape server, listens on port $PORT)"
echo "-- the run control configures the readout before it starts"
run "$BIN/runctl" set TS_Server 127.0.0.1
run "$BIN/nvctl" TS_Port "$PORT"
run "$BIN/nvctl" Format_Option 2      # MBS: the start and stop markers show in the dump
run "$BIN/nvctl" DACQ_TxEnable 1
run "$BIN/runctl" get TS_Server
echo '$ vxreadout demo >vxreadout.out     # an argument keeps the output off /dev/console'
"$BIN/vxreadout" demo >"$WORK/vxreadout.out" 2>&1
wait_for "$WORK/vxreadout.out" "SIGBUS and SIGSEGV traps setup"
pids="$pids $("$BIN/nvctl" PID_EXEC)"
grep -E "Release|task has PID|tape server|all ready" "$WORK/vxreadout.out" | sed 's/^/  vxreadout: /'
echo '$ dacqweb --port 0 --token-file web.token &     # the node'"'"'s web page, for the rest of the demo'
"$BIN/dacqweb" --port "${VXDAQ_DEMO_WEB_PORT:-0}" --token-file "$WORK/web.token" >"$WORK/web.out" 2>&1 &
pids="$pids $!"
wait_for "$WORK/web.out" "serving http"
WEB=$(sed -n 's/.*serving \(http[^ ]*\).*/\1/p' "$WORK/web.out")
echo "  the run's page: $WEB (VXDAQ_DEMO_HOLD=SECONDS keeps it up after the demo)"
echo "-- set up, stop, go: the usual start of a run"
run "$BIN/runctl" setup
run "$BIN/runctl" stop
run "$BIN/runctl" go --comment "demo readout run"
run "$BIN/runctl" ack
echo "-- the module fills four buffers of five events, then the run stops"
run "$BIN/x2vb-emu" --rate 0 --events-per-buffer 5 --buffers 4
wait_until '[ "$("$BIN/nvctl" 2 DACQ_Stats)" -ge 20 ]' \
  "the readout did not take the 20 events" "$WORK/vxreadout.out"
run "$BIN/runctl" stop
echo "-- the counters as the last readout pass published them"
run "$BIN/runctl" status
if command -v curl >/dev/null; then
  echo "-- the same run as the page's /metrics gives it to a lab's monitoring"
  wait_until 'curl -s "${WEB}metrics" | grep -q "^vxdaq_state 1"' "the page did not see the stop" "$WORK/web.out"
  curl -s "${WEB}metrics" | grep -E '^vxdaq_(exec_up|state|stats_total\{index="[0-2]")'
fi
wait_until '[ -s "$WORK/run.1.0" ]' \
  "the tape server stored nothing" "$WORK/runsink.out"
run "$BIN/blockdump" -s -f mbs "$WORK/run.1.0"
kill "$SINK"
wait "$SINK" || true
sed 's/^/  sink: /' "$WORK/runsink.out"
grep -E "Going|Stopped" "$WORK/vxreadout.out" | sed 's/^/  vxreadout: /'

say "7b. Alarms: the tape server dies while going; the page's alarm fires, and clears once it is back"
# The verdict and every alarm not ok, as /api/alarms gives them.
alarms() {
  python3 -c 'import json, sys, urllib.request
b = json.load(urllib.request.urlopen(sys.argv[1] + "api/alarms"))
print("  verdict: " + b["verdict"]["level"])
for a in b["alarms"]:
    if a["state"] != "ok": print("  %s %s: %s" % (a["name"], a["state"], a["text"]))' "$WEB"
}
# Waits (at most 60 s) until the verdict is LEVEL.
wait_verdict() {
  i=0
  until alarms | grep -q "verdict: $1"; do
    i=$((i + 1))
    [ $i -lt 600 ] || { echo "demo: the verdict did not become $1" >&2; alarms >&2; cat "$WORK/web.out" >&2; exit 1; }
    sleep 0.1
  done
}
"$BIN/xfer-sink" --port "$PORT" --bind 127.0.0.1 --quiet --output "$WORK/alarm" >"$WORK/alarmsink.out" 2>&1 &
SINK=$!
pids="$pids $SINK"
wait_for "$WORK/alarmsink.out" "listening on port"
run "$BIN/runctl" setup
run "$BIN/runctl" stop
run "$BIN/runctl" go
"$BIN/x2vb-emu" --rate 2000 --events-per-buffer 20 >"$WORK/alarmemu.out" 2>&1 &
EMU=$!
pids="$pids $EMU"
wait_until '[ "$("$BIN/nvctl" 4 DACQ_Stats)" -ge 3 ]' "no block reached the tape server" "$WORK/vxreadout.out"
alarms
echo '$ kill <xfer-sink>     # the tape server dies while going'
kill "$SINK"
wait "$SINK" || true
wait_verdict failing
alarms
echo '$ xfer-sink --port '"$PORT"' ... &     # back on its port: the stream reconnects, the losses stop'
"$BIN/xfer-sink" --port "$PORT" --bind 127.0.0.1 --quiet --output "$WORK/alarm2" >"$WORK/alarmsink2.out" 2>&1 &
SINK=$!
pids="$pids $SINK"
wait_verdict healthy
alarms
kill "$EMU"
run "$BIN/runctl" stop
echo "-- each change went to the logger (level 4)"
"$BIN/logread" "$VXDAQ_LOGGER" | grep -E "WARNING (ALARM|WARNING) " | sed 's/^/  /'
kill "$SINK"
wait "$SINK" || true

say "8. A merge run: tsmerger, two emulated ASP front ends, the same tape server role"
kill "$("$BIN/nvctl" PID_EXEC)" 2>/dev/null || true   # one exec per node: the readout's ends here
"$BIN/xfer-sink" --port 0 --bind 127.0.0.1 --output "$WORK/merged" >"$WORK/mergesink.out" 2>&1 &
MSINK=$!
pids="$pids $MSINK"
wait_for "$WORK/mergesink.out" "listening on port"
PORT=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$WORK/mergesink.out")
run "$BIN/nvctl" TS_Port "$PORT"
run "$BIN/nvctl" 1 Merge_AspsInUse 1
run "$BIN/nvctl" 3 Merge_AspsInUse 1
run "$BIN/nvctl" Format_Option 4      # RAW (the readout left MBS)
run "$BIN/nvctl" DACQ_PollTicks 100   # the merger polls its inputs (the readout left 10: wait for interrupts)
echo '$ tsmerger -f >tsmerger.out &     # -f: the launcher is the Exec task, output kept'
"$BIN/tsmerger" -f >"$WORK/tsmerger.out" 2>&1 &
pids="$pids $!"
wait_for "$WORK/tsmerger.out" "now ready to be initialised and started"
run "$BIN/runctl" setup
run "$BIN/runctl" stop
run "$BIN/runctl" go --comment "demo merge run"
echo "-- ASPs 1 and 3 each produce 1024 time-stamped items, interleaved in time"
run "$BIN/asp-emu" --asps 1,3 --items 1024 --rate 0
wait_until '[ "$("$BIN/nvctl" 1 DACQ_Stats)" -ge 2048 ]' \
  "the merger did not take the items" "$WORK/tsmerger.out"
run "$BIN/runctl" stop
wait_until '[ -s "$WORK/merged.1.0" ]' \
  "the tape server stored nothing" "$WORK/mergesink.out"
echo "-- events of 255 items (510 words each) in time-stamp order; RAW has no event records, so the dump counts words"
run "$BIN/blockdump" -s -f raw "$WORK/merged.1.0"
echo "-- merger counters as the last pass published them: items added (1), items written (10; a last partial event is not shipped)"
for c in 1 10; do printf '  DACQ_Stats %-2s %s\n' "$c" "$("$BIN/nvctl" "$c" DACQ_Stats)"; done

say "9. Run records: every run the demo made, in the node's SQLite database (VXDAQ_RUNDB)"
run "$BIN/runctl" quit      # the merger ends; its records are written before it goes
run "$BIN/runctl" runs
echo "-- what differs between the configurations the two runs kept"
run "$BIN/runctl" config diff run:1 run:2
if command -v curl >/dev/null; then
  echo "-- the page's Runs tab reads the same: ${WEB}#runs; as CSV:"
  curl -s "${WEB}api/runs?format=csv" | tr -d '\r'
fi
if command -v sqlite3 >/dev/null; then
  echo '$ sqlite3 -header "$VXDAQ_RUNDB" "SELECT run, program, end_state, comment FROM runs"'
  sqlite3 -header "$VXDAQ_RUNDB" "SELECT run, program, end_state, comment FROM runs"
fi

if [ -n "${VXDAQ_DEMO_HOLD:-}" ]; then
  echo "(the page stays up at $WEB for $VXDAQ_DEMO_HOLD s)"
  sleep "$VXDAQ_DEMO_HOLD"
fi
say "done: the node lived in $VXDAQ_SHM_DIR and is removed now"
