#!/bin/sh
# The main job, scripted: a run-control session on a private shared-memory
# directory, showing what each part of the node does. Usage: demo.sh BINDIR
set -eu
BIN=${1:-build/bin}
export VXDAQ_SHM_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vxdaq-demo-XXXXXX")"
export VXDAQ_LOGGER="$VXDAQ_SHM_DIR/logger"
export VXDAQ_SIM=1
trap 'rm -rf "$VXDAQ_SHM_DIR"' EXIT
say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

say "NetVars: a run-control agent configures the programs through named shared-memory variables"
echo "(private shared-memory directory: $VXDAQ_SHM_DIR)"
run "$BIN/nvctl" Output_BufferSize 16384 y
run "$BIN/nvctl" 2 DACQ_Stats 0x10 y
run "$BIN/nvctl" EXEC_Action 3
say "what the agent sees: every variable is a 4048-byte object, created on first use"
run "$BIN/nvctl" EXEC_Action
run "$BIN/nvctl" Never_Written_Before
ls -l "$VXDAQ_SHM_DIR" | sed 1d
say "errors are reported, nothing half-written"
run "$BIN/nvctl" 504 EXEC_Action || true
run "$BIN/nvctl" EXEC_Action 12abc || true
run "$BIN/nvctl" EXEC_Action
