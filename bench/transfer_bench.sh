#!/bin/sh
# Transfer client throughput: xfer-replay (the transfer client, overlap on,
# blocks preloaded) into xfer-sink (checking every record, writing nothing)
# over loopback, in transfer modes 3 and 4 with 16 KiB and 64 KiB blocks. The
# baseline is iperf3 over loopback with the same write size and byte count,
# run alternately in the same script; the figure is the ratio of the medians
# (receiver side MB/s) over several rounds.
#
#   bench/transfer_bench.sh <builddir>
#   TRANSFER_BENCH_ROUNDS (default 7), TRANSFER_BENCH_BYTES (default 1 GiB)
set -eu

if [ $# -lt 1 ]; then
  echo "Usage: $0 <builddir>" >&2
  exit 1
fi
bin=$(cd "$1" && pwd)/bin
rounds=${TRANSFER_BENCH_ROUNDS:-7}
bytes=${TRANSFER_BENCH_BYTES:-1073741824}

if ! command -v iperf3 >/dev/null 2>&1; then
  echo "transfer_bench: installing iperf3 for the baseline"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y iperf3 >/dev/null 2>&1 || {
    $sudo apt-get update >/dev/null 2>&1 && $sudo apt-get install -y iperf3 >/dev/null 2>&1
  } || { echo "transfer_bench: iperf3 is missing and could not be installed" >&2; exit 1; }
fi
for tool in xfer-sink xfer-replay; do
  [ -x "$bin/$tool" ] || { echo "transfer_bench: $bin/$tool not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/transfer-bench-XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# 4 MiB of fixed pseudo-random block data (fixed seed: same bytes every run).
python3 -c "import random,sys; random.seed(1); sys.stdout.buffer.write(random.randbytes(4 << 20))" >"$tmp/blocks.dat"

free_port() {
  python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# MB/s received by xfer-sink from xfer-replay: mode, block size.
run_client() {
  mode=$1 bs=$2
  chunk=$bs
  [ "$mode" = 4 ] || chunk=$((bs - 32))
  per_pass=$(( (4 << 20) / chunk ))
  repeat=$(( bytes / bs / per_pass + 1 ))
  # Emptied here, not by the redirection below: that one happens in the
  # background, and the wait could otherwise read the previous round's port.
  : >"$tmp/sink.out"
  "$bin/xfer-sink" --port 0 --bind 127.0.0.1 --mode "$mode" --quiet --connections 1 >>"$tmp/sink.out" 2>&1 &
  sink=$!
  pids="$sink"
  i=0
  until grep -q "listening on port [0-9][0-9]*$" "$tmp/sink.out"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "transfer_bench: xfer-sink did not start" >&2; exit 1; }
    sleep 0.05
  done
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$tmp/sink.out")
  "$bin/xfer-replay" --port "$port" --mode "$mode" --block-size "$bs" --overlap --preload --repeat "$repeat" \
    "$tmp/blocks.dat" >"$tmp/replay.out" 2>&1 || { cat "$tmp/replay.out" >&2; exit 1; }
  wait "$sink" || { cat "$tmp/sink.out" >&2; exit 1; }
  pids=""
  sed -n 's/.*(\([0-9.]*\) MB\/s).*/\1/p' "$tmp/sink.out" | tail -n 1
}

# MB/s received by the iperf3 server: write size.
run_iperf() {
  port=$(free_port)
  iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
  server=$!
  pids="$server"
  i=0
  until listening "$port"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "transfer_bench: iperf3 server did not start" >&2; exit 1; }
    sleep 0.05
  done
  iperf3 -c 127.0.0.1 -p "$port" -l "$1" -n "$bytes" -J >"$tmp/iperf.json" 2>&1 ||
    { cat "$tmp/iperf.json" >&2; exit 1; }
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  pids=""
  python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'] / 8e6)" \
    "$tmp/iperf.json"
}

# True once something listens on the local TCP port (without connecting to it).
listening() {
  python3 -c "
import sys
port = '%04X' % int(sys.argv[1])
for line in open('/proc/net/tcp').readlines()[1:]:
    f = line.split()
    if f[1].endswith(':' + port) and f[3] == '0A':
        sys.exit(0)
sys.exit(1)" "$1"
}

printf '%-6s %-7s %12s %12s %7s\n' mode block "client MB/s" "iperf3 MB/s" ratio
for bs in 16384 65536; do
  for mode in 3 4; do
    : >"$tmp/ours"
    : >"$tmp/base"
    r=0
    while [ $r -lt "$rounds" ]; do
      run_iperf "$bs" >>"$tmp/base"
      run_client "$mode" "$bs" >>"$tmp/ours"
      r=$((r + 1))
    done
    ours=$(median <"$tmp/ours")
    base=$(median <"$tmp/base")
    printf '%-6s %-7s %12.1f %12.1f %7.2f\n' "$mode" "$((bs / 1024))K" "$ours" "$base" \
      "$(awk -v a="$ours" -v b="$base" 'BEGIN { print a / b }')"
  done
done
