#!/usr/bin/env bash
# Hostile-load benchmark on loopback (not a test): wrk measures fresh
# requests to the node alone, then again while 1,000 connections send their
# heads one byte a second and 1,000 keep-alive connections sit idle.
# Prints requests/s and p99 of both runs, when the slow connections were
# cut (the node allows 10 s for a head) and the node's peak RSS.
#
# Usage: bench/hostile.sh [seconds=15] [connections=32] [slow=1000] [idle=1000]
# Needs build/vorn-node-v2 (or VORN_BIN), wrk, node.
set -euo pipefail
cd "$(dirname "$0")/.."

SECS=${1:-15}
CONNS=${2:-32}
SLOW=${3:-1000}
IDLE=${4:-1000}
BIN=${VORN_BIN:-$PWD/build/vorn-node-v2}
[ -x "$BIN" ] || { echo "missing $BIN: build it first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "missing wrk" >&2; exit 1; }
# Two thousand sockets on each side, and wrk's.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"

WORK_PREFIX=vorn-hostile
. bench/lib.sh

PORT=$(free_port)
"$BIN" -port "$PORT" -db "$WORK/vorn.db" -node-id bench -center-base http://127.0.0.1:9 >"$WORK/node.log" 2>&1 &
NODE=$!
PIDS+=("$NODE")
wait_port "$PORT"

peak_rss=0
sample_rss() {
  local kb
  kb=$(awk '/VmRSS/ {print $2}' "/proc/$NODE/status" 2>/dev/null || echo 0)
  [ "${kb:-0}" -gt "$peak_rss" ] && peak_rss=$kb
  return 0
}

run_wrk() {  # label
  wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "http://127.0.0.1:$PORT/" >"$WORK/wrk-$1.txt"
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk-$1.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk-$1.txt")
  printf '%-24s %10s req/s   p99 %s\n' "$1" "$rps" "$p99"
}

sample_rss
base_rss=$peak_rss
echo "node RSS at start: $((base_rss / 1024)) MiB"
run_wrk "alone"
sample_rss

node bench/hostile_clients.mjs "$PORT" "$SLOW" "$IDLE" $((SECS + 20)) >"$WORK/hostile.jsonl" &
PIDS+=("$!")
sleep 3  # the hostile connections open
( while kill -0 "$NODE" 2>/dev/null; do sample_rss; echo "$peak_rss" >"$WORK/rss"; sleep 0.5; done ) &
PIDS+=("$!")
run_wrk "with $SLOW slow + $IDLE idle"
sleep 3
tail -n 1 "$WORK/hostile.jsonl" | sed 's/^/hostile clients: /'
echo "node peak RSS: $(( $(cat "$WORK/rss") / 1024 )) MiB"
