# shellcheck shell=bash
# Shared by the benchmark scripts: a work folder and background processes
# cleaned up on exit, free loopback ports, waiting for a port to open.
# Source it after setting WORK_PREFIX (e.g. vorn-bench).

WORK=$(mktemp -d "/tmp/${WORK_PREFIX:-vorn-bench}.XXXXXX")
PIDS=()
# A server started through a function in the background runs under a
# subshell: the whole tree goes, or the server outlives the bench and keeps
# its port.
cleanup() {
  local all=() p
  for p in "${PIDS[@]}"; do mapfile -t -O "${#all[@]}" all < <(descendants "$p"); done
  for p in "${all[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  exit 1
}

# CPU time (user + system, clock ticks) of a process and all its
# descendants, from /proc/<pid>/stat: a server started through a function in
# the background sits under a subshell, and nginx's workers under its master.
cpu_ticks() {
  local t=0 p v
  for p in $(descendants "$1"); do
    v=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' /proc/"$p"/stat 2>/dev/null || echo 0)
    t=$((t + v))
  done
  echo "$t"
}
descendants() {  # pid -> it and every process below it
  echo "$1"
  local c
  for c in $(pgrep -P "$1" || true); do descendants "$c"; done
}
# Microseconds of CPU per request from ticks before and after a run.
us_per_req() {  # ticks_before ticks_after requests
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", (n > 0 ? (b - a) * 1e6 / hz / n : 0)}'
}
# The layout of a relay comparison: the relays (measured one at a time) on
# the first `cores` CPUs this bench may use, the upstream on the next
# UP_CORES (default as many as the relays, at least 2), the load generator on
# the rest, so neither the upstream nor the load takes the relays' CPU.
# Sets RELAY_CPUS, UP_CPUS, LOAD_CPUS, UP_WORKERS, LOAD_THREADS (at most 8)
# and the launchers on_relay, on_upstream, on_load.
relay_layout() {  # cores
  local k=$1 up n
  local cpus
  read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  n=${#cpus[@]}
  up=${UP_CORES:-$((k > 2 ? k : 2))}
  if [ "$k" -lt 1 ] || [ $((k + up + 1)) -gt "$n" ]; then
    echo "$k relay cores, $up for the upstream and 1 for the load need $((k + up + 1)) CPUs; this bench may use $n" >&2
    exit 1
  fi
  RELAY_CPUS=$(IFS=,; echo "${cpus[*]:0:k}")
  UP_CPUS=$(IFS=,; echo "${cpus[*]:k:up}")
  LOAD_CPUS=$(IFS=,; echo "${cpus[*]:k+up}")
  UP_WORKERS=$up
  LOAD_THREADS=$((n - k - up > 8 ? 8 : n - k - up))
  on_relay() { taskset -c "$RELAY_CPUS" "$@"; }
  on_upstream() { taskset -c "$UP_CPUS" "$@"; }
  on_load() { taskset -c "$LOAD_CPUS" "$@"; }
}
layout_line() {  # cores -> what runs where
  echo "layout: relays on CPUs $RELAY_CPUS (node -loops $1, nginx worker_processes $1, HAProxy nbthread $1), upstream nginx on CPUs $UP_CPUS ($UP_WORKERS workers), load on CPUs $LOAD_CPUS ($LOAD_THREADS threads); CPU per request from /proc/<pid>/stat"
}
# The loop count a node logged at start-up ("事件循环=N"), and its threads.
node_loops() {  # log file, node pid
  local n t p
  n=$(grep -o '事件循环=[0-9]*' "$1" | head -1 | cut -d= -f2)
  p=$(pgrep -P "$2" || echo "$2")
  t=$(awk '/^Threads:/ {print $2}' /proc/"$p"/status 2>/dev/null || echo "?")
  echo "${n:-not reported (one per online CPU)}, $t threads"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
