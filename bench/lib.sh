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
# With more than one core the servers share the cores but the last, and the
# load generator gets the last one, so it does not take their CPU.
CORES=$(nproc)
if [ "$CORES" -gt 1 ] && command -v taskset >/dev/null; then
  SERVER_CPUS="0-$((CORES - 2))"
  LOAD_CPUS="$((CORES - 1))"
  on_servers() { taskset -c "$SERVER_CPUS" "$@"; }
  on_load() { taskset -c "$LOAD_CPUS" "$@"; }
else
  on_servers() { "$@"; }
  on_load() { "$@"; }
fi
