#!/usr/bin/env bash
# Starvation benchmark on loopback (not a test): the node relays to the
# upstream simulator while, one after another, 60 slow request bodies, 60
# readers that read nothing of a 20 MB reply, and 1,500 unfinished 1 MB heads
# attack it. Prints, per attack, the latency of passthrough calls made from
# another address meanwhile (p50/p99, failures) and the node's peak RSS.
#
# Usage: bench/starve.sh [seconds per attack=20] [head connections=1500]
# Needs build/vorn-node-v2 (or VORN_BIN), node.
set -euo pipefail
cd "$(dirname "$0")/.."

SECS=${1:-20}
HEADS=${2:-1500}
BIN=${VORN_BIN:-$PWD/build/vorn-node-v2}
[ -x "$BIN" ] || { echo "missing $BIN: build it first" >&2; exit 1; }
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK_PREFIX=vorn-starve
. bench/lib.sh

CENTER=$(free_port)
node tools/upstream-sim/sim.js --center-port "$CENTER" --power-port 0 --no-log >"$WORK/sim.log" 2>&1 &
PIDS+=("$!")
wait_port "$CENTER"

PORT=$(free_port)
"$BIN" -port "$PORT" -db "$WORK/vorn.db" -node-id bench -log-requests=false \
  -center-base "http://127.0.0.1:$CENTER" >"$WORK/node.log" 2>&1 &
NODE=$!
PIDS+=("$NODE")
wait_port "$PORT"

echo "binary: $BIN"
node bench/starve_clients.mjs "$PORT" "$NODE" "$SECS" "$HEADS"
