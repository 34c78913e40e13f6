#!/usr/bin/env bash
# Metered search benchmark on loopback (not a test).
#
# wrk GETs /searchherobyadcode through the node (one node user, 20 enabled
# accounts, a quota limit that never refuses), the same GET through nginx
# proxy_pass (an upstream keep-alive pool as large as the connections, so it
# never reconnects) and through HAProxy (http-reuse always, server maxconn 50
# like the node's pool), all to the same upstream: nginx answering on the
# power-service port the node was built with. The node's own passthrough
# (/api/…, relayed unmetered to the same upstream) runs beside them, since
# metering should cost about what relaying costs. Runs alternate at each
# connection count; medians are printed at the end of each. After the
# node's runs, the sum of `used` in ranklist_quota is compared with the 2xx
# replies counted.
#
# The relays get `cores` CPUs of their own (taskset), and the same figure for
# their threads: node -loops, nginx worker_processes, HAProxy nbthread. The
# upstream has CPUs of its own, the load generator the rest (bench/lib.sh).
#
# Each run also gives context switches per request (cs/req): the voluntary
# and involuntary switches of all the relay's threads, from /proc.
#
# Usage: bench/search.sh [cores=1] [rounds=3] [seconds=10] [connections="32 128"]
# RATE=5000: open loop instead of wrk: that many requests a second over
#   OL_CONNS connections (default 64), latency measured from each request's
#   scheduled moment (bench/open_loop); prints p50, p99 and p99.9.
# BASE_BIN=path: a second node binary (e.g. a build of main) measured beside
#   the first, under the same layout, as "metered0" and "passthrough0"; it
#   gets -loops only with BASE_LOOPS=1 (older builds lack the option).
# Needs a node built with -DVORN_POWER_BASE=http://127.0.0.1:$POWER_PORT
# (default build-bench/, configured and built here when missing).
set -euo pipefail
# NODE_EXTRA_ARGS: more node options, e.g. "-metrics-addr 127.0.0.1:9464".
# PERF_OUT: a file prefix for `perf record -g` of the node during its first
# metered run (PERF_OUT.metered) and its first passthrough run (.passthrough).
NODE_EXTRA_ARGS=${NODE_EXTRA_ARGS:-}
cd "$(dirname "$0")/.."

CORES_R=${1:-1}
ROUNDS=${2:-3}
SECS=${3:-10}
CONNS=${4:-"32 128"}
RATE=${RATE:-}
OL_CONNS=${OL_CONNS:-64}
BASE_BIN=${BASE_BIN:-}
POWER_PORT=${POWER_PORT:-15599}
BUILD_DIR=${BUILD_DIR:-build-bench}
LOG_REQUESTS=${LOG_REQUESTS:-false}
for t in wrk nginx haproxy sqlite3 python3 taskset; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

. bench/node_bin.sh
if [ -n "$RATE" ]; then
  OL_BIN=${OL_BIN:-$PWD/$BUILD_DIR/open_loop}
  if [ ! -x "$OL_BIN" ]; then
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVORN_POWER_BASE="http://127.0.0.1:$POWER_PORT" >/dev/null
    cmake --build "$BUILD_DIR" --target open_loop >/dev/null
    OL_BIN=$PWD/$BUILD_DIR/open_loop
  fi
fi

WORK_PREFIX=vorn-search-bench
. bench/lib.sh  # the script has changed to the repository root
relay_layout "$CORES_R"

# nginx keeps as many idle upstream connections per worker as there are
# client connections: with fewer it closes and reopens them under load.
max_conns=0
for c in $CONNS ${RATE:+$OL_CONNS}; do [ "$c" -gt "$max_conns" ] && max_conns=$c; done
NGX_KEEPALIVE=${NGX_KEEPALIVE:-$max_conns}

NGX_PORT=$(free_port)
HAP_PORT=$(free_port)
nginx_conf() {  # name, workers, server block
  mkdir -p "$WORK/$1"
  cat >"$WORK/$1/nginx.conf" <<EOF
user root;
daemon off;
worker_processes $2;
pid $WORK/$1/nginx.pid;
error_log $WORK/$1/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $WORK/$1/body;
  proxy_temp_path $WORK/$1/proxy;
  fastcgi_temp_path $WORK/$1/fcgi;
  uwsgi_temp_path $WORK/$1/uwsgi;
  scgi_temp_path $WORK/$1/scgi;
  keepalive_requests 1000000;
  $3
}
EOF
}
nginx_conf upstream "$UP_WORKERS" "
  server {
    listen 127.0.0.1:$POWER_PORT;
    location = /up_status { stub_status; }
    location / { default_type application/json; return 200 '{\"code\":0,\"msg\":\"ok\",\"data\":{\"list\":[{\"rank\":1,\"role_name\":\"bench\",\"power\":12345}]}}\n'; }
  }"
nginx_conf relay "$CORES_R" "
  upstream power { server 127.0.0.1:$POWER_PORT; keepalive $NGX_KEEPALIVE; }
  server {
    listen 127.0.0.1:$NGX_PORT;
    location / { proxy_pass http://power; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }"
printf '%s\n' global "  nbthread $CORES_R" '  maxconn 8000' defaults '  mode http' '  timeout connect 5s' \
  '  timeout client 60s' '  timeout server 60s' '  http-reuse always' frontend' relay' "  bind 127.0.0.1:$HAP_PORT" \
  '  default_backend upstream' 'backend upstream' "  server up 127.0.0.1:$POWER_PORT maxconn 50" >"$WORK/haproxy.cfg"
on_upstream nginx -c "$WORK/upstream/nginx.conf" -p "$WORK/upstream" & PIDS+=($!)
on_relay nginx -c "$WORK/relay/nginx.conf" -p "$WORK/relay" & NGX_PID=$!
PIDS+=("$NGX_PID")
on_relay haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 & HAP_PID=$!
PIDS+=("$HAP_PID")
wait_port "$POWER_PORT"
wait_port "$NGX_PORT"
wait_port "$HAP_PORT"

TOKEN=bench-token-0123456789abcdef
# A node with its own database of one user and 20 accounts.
start_node() {  # name binary loops-option -> sets <name>_PORT, <name>_PID
  local name=$1 bin=$2 loops=$3 port db now
  port=$(free_port)
  db=$WORK/$name.db
  on_relay "$bin" -port "$port" -db "$db" -node-id bench -ranklist-limit 1000000000 $loops \
    -log-requests="$LOG_REQUESTS" -center-base "http://127.0.0.1:$POWER_PORT" $NODE_EXTRA_ARGS >"$WORK/$name.log" &
  local pid=$!
  PIDS+=("$pid")
  wait_port "$port"
  now=$(date +%s)
  {
    echo "INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES (1, 'bench', 'x', 'admin', 1, '$TOKEN', $now, $now);"
    for i in $(seq 1 20); do
      echo "INSERT INTO accounts (xcx_openid, owner_user_id, userid, enabled, created_at, updated_at) VALUES ('bench-xcx-$i', 1, 'u$i', 1, $now, $now);"
    done
  } | sqlite3 "$db"
  printf -v "${name}_PORT" %s "$port"
  printf -v "${name}_PID" %s "$pid"
}
start_node node "$VORN_BIN" "-loops $CORES_R"
TARGETS="metered nginx passthrough haproxy"
if [ -n "$BASE_BIN" ]; then
  start_node base "$BASE_BIN" "$([ "${BASE_LOOPS:-0}" = 1 ] && echo "-loops $CORES_R")"
  TARGETS="metered metered0 nginx passthrough passthrough0 haproxy"
fi
Q="adcode=440300&hero=1"
# start_node sets node_PORT, node_PID (and base_*) by name.
# shellcheck disable=SC2154
target_url() {
  case $1 in
    metered) echo "http://127.0.0.1:$node_PORT/searchherobyadcode?$Q" ;;
    passthrough) echo "http://127.0.0.1:$node_PORT/api/bench/relay?$Q" ;;
    metered0) echo "http://127.0.0.1:$base_PORT/searchherobyadcode?$Q" ;;
    passthrough0) echo "http://127.0.0.1:$base_PORT/api/bench/relay?$Q" ;;
    nginx) echo "http://127.0.0.1:$NGX_PORT/searchherobyadcode?$Q" ;;
    haproxy) echo "http://127.0.0.1:$HAP_PORT/searchherobyadcode?$Q" ;;
  esac
}
# shellcheck disable=SC2154
target_pid() {
  case $1 in
    metered | passthrough) echo "$node_PID" ;;
    metered0 | passthrough0) echo "$base_PID" ;;
    nginx) echo "$NGX_PID" ;;
    haproxy) echo "$HAP_PID" ;;
  esac
}

# Context switches (voluntary and not) of every thread of a process and its
# descendants, from /proc/<pid>/task/*/status; threads that ended are missed.
ctx_switches() {
  local p
  for p in $(descendants "$1"); do cat /proc/"$p"/task/*/status 2>/dev/null || true; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}
per_req() {  # before after requests
  awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.3f", (n > 0 ? (b - a) / n : 0)}'
}
# Closed loop: "rps p99_ms cpu_us_per_request total non2xx ctx_switches_per_request".
run_wrk() {  # target connections
  local out t0 t1 s0 s1 pid url
  pid=$(target_pid "$1"); url=$(target_url "$1")
  s0=$(ctx_switches "$pid")
  t0=$(cpu_ticks "$pid")
  if [ -n "${PERF_OUT:-}" ] && { [ "$1" = metered ] || [ "$1" = passthrough ]; } && [ ! -e "$PERF_OUT.$1" ]; then
    on_load perf record -q -g -o "$PERF_OUT.$1" -p "$(pgrep -P "$pid")" -- sleep "$SECS" >/dev/null 2>&1 &
  fi
  out=$(on_load wrk -t"$(($2 < LOAD_THREADS ? $2 : LOAD_THREADS))" -c"$2" -d"${SECS}s" --latency -H "Authorization: Bearer $TOKEN" "$url")
  t1=$(cpu_ticks "$pid")
  s1=$(ctx_switches "$pid")
  local rps p99 total non
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  non=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$rps $p99 $(us_per_req "$t0" "$t1" "$total") $total ${non:-0} $(per_req "$s0" "$s1" "$total")"
}
# Open loop: "rate p50 p99 p99.9 cpu_us_per_request total non2xx ctx_switches_per_request".
run_rate() {  # target connections
  local out t0 t1 s0 s1 pid url port path
  pid=$(target_pid "$1"); url=$(target_url "$1")
  port=${url#http://127.0.0.1:}; path=/${port#*/}; port=${port%%/*}
  s0=$(ctx_switches "$pid")
  t0=$(cpu_ticks "$pid")
  out=$(on_load "$OL_BIN" 127.0.0.1 "$port" "$path" "$RATE" "$2" "$SECS" "$((LOAD_THREADS < 4 ? LOAD_THREADS : 4))" \
    "Authorization: Bearer $TOKEN")
  t1=$(cpu_ticks "$pid")
  s1=$(ctx_switches "$pid")
  read -r _ _ _ replies _ non _ errors _ rate _ p50 _ _ _ p99 _ p999 _ _ _ <<<"$out"
  echo "${rate%/s} $p50 $p99 $p999 $(us_per_req "$t0" "$t1" "$replies") $replies $((non + errors)) $(per_req "$s0" "$s1" "$replies")"
}

col() { cut -d' ' -f"$2" "$WORK/$1.txt" | median; }
node_2xx=0
echo "search benchmark: relays on $CORES_R core(s), $ROUNDS rounds x ${SECS}s, node access log: $LOG_REQUESTS, nginx keepalive $NGX_KEEPALIVE per worker"
layout_line "$CORES_R"
echo "node loops: $(node_loops "$WORK/node.log" "$node_PID")${BASE_BIN:+; base node ($BASE_BIN): $(node_loops "$WORK/base.log" "$base_PID")}"
for t in $TARGETS; do on_load wrk -t1 -c8 -d1s -H "Authorization: Bearer $TOKEN" "$(target_url "$t")" >/dev/null; done  # warm-up
sum_used() { sqlite3 "$WORK/node.db" 'SELECT COALESCE(SUM(used), 0) FROM ranklist_quota;'; }
sleep 0.5
used0=$(sum_used)  # the warm-up's
if [ -n "$RATE" ]; then
  echo "open loop: $RATE req/s over $OL_CONNS connections, latency from each request's scheduled moment"
  for t in $TARGETS; do : >"$WORK/$t.txt"; done
  for r in $(seq 1 "$ROUNDS"); do
    for t in $TARGETS; do
      res=$(run_rate "$t" "$OL_CONNS")
      echo "$res" >>"$WORK/$t.txt"
      read -r rate p50 p99 p999 cpu total bad cs <<<"$res"
      printf 'round %s %-13s %6s req/s  p50 %7s  p99 %7s  p99.9 %7s ms  cpu %6s us/req  cs %6s/req  failed %s\n' "$r" "$t" "$rate" "$p50" "$p99" "$p999" "$cpu" "$cs" "$bad"
    done
  done
  echo "median of $ROUNDS:"
  for t in $TARGETS; do
    printf '  %-13s %6.0f req/s  p50 %7.3f  p99 %7.3f  p99.9 %7.3f ms  cpu %6.1f us/req  cs %6.3f/req\n' "$t" "$(col "$t" 1)" "$(col "$t" 2)" "$(col "$t" 3)" "$(col "$t" 4)" "$(col "$t" 5)" "$(col "$t" 8)"
  done
  exit 0
fi
for c in $CONNS; do
  for t in $TARGETS; do : >"$WORK/$t.txt"; done
  for r in $(seq 1 "$ROUNDS"); do
    line="c=$c round $r:"
    for t in $TARGETS; do
      res=$(run_wrk "$t" "$c")
      echo "$res" >>"$WORK/$t.txt"
      read -r rps p99 cpu total non cs <<<"$res"
      [ "$t" = metered ] && node_2xx=$((node_2xx + total - non))
      [ "$non" != 0 ] && echo "  $t: $non non-2xx replies" >&2
      line+=" $t $rps req/s p99 ${p99}ms ${cpu}us ${cs}cs |"
    done
    echo "${line% |}"
  done
  echo "c=$c median of $ROUNDS:"
  for t in $TARGETS; do
    printf '  %-13s %8.0f req/s  p99 %7.2f ms  cpu %6.1f us/req  cs %6.3f/req\n' "$t" "$(col "$t" 1)" "$(col "$t" 2)" "$(col "$t" 3)" "$(col "$t" 6)"
  done
  awk -v m="$(col metered 1)" -v mc="$(col metered 3)" -v g="$(col nginx 1)" -v gc="$(col nginx 3)" \
    -v p="$(col passthrough 1)" -v pc="$(col passthrough 3)" -v h="$(col haproxy 1)" -v hc="$(col haproxy 3)" -v c="$c" \
    'BEGIN {printf "c=%s metered/nginx %.2f req/s, %.2f cpu; metered/passthrough cpu %.2f; passthrough/haproxy %.2f req/s, %.2f cpu\n", c, m/g, mc/gc, mc/pc, p/h, pc/hc}'
done
sleep 1
used=$(($(sum_used) - used0))
echo "2xx metered replies counted by wrk: $node_2xx; sum of used in ranklist_quota since the warm-up: $used (difference $((used - node_2xx)): requests in flight when wrk stopped)"
