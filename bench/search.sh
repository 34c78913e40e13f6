#!/usr/bin/env bash
# Metered search benchmark on loopback (not a test).
#
# wrk GETs /searchherobyadcode through the node (one node user, 20 enabled
# accounts, a quota limit that never refuses) and the same GET through nginx
# proxy_pass (upstream keep-alive pool) to the same upstream: nginx answering
# on the power-service port the node was built with, and through HAProxy
# (one thread, http-reuse always, server maxconn 50). The node's own
# passthrough (/api/…, relayed unmetered to the same upstream) runs beside
# them, since metering should cost about what relaying costs. Runs alternate
# at each connection count. After the node's runs, the sum of `used` in ranklist_quota
# is compared with the 2xx replies wrk counted.
#
# Usage: bench/search.sh [rounds=3] [seconds=10] [connections="32 128"]
# Needs a node built with -DVORN_POWER_BASE=http://127.0.0.1:$POWER_PORT
# (default build-bench/, configured and built here when missing).
set -euo pipefail
# NODE_EXTRA_ARGS: more node options, e.g. "-metrics-addr 127.0.0.1:9464".
# PERF_OUT: a file prefix for `perf record -g` of the node during its first
# metered run (PERF_OUT.metered) and its first passthrough run (.passthrough).
NODE_EXTRA_ARGS=${NODE_EXTRA_ARGS:-}
cd "$(dirname "$0")/.."

ROUNDS=${1:-3}
SECS=${2:-10}
CONNS=${3:-"32 128"}
POWER_PORT=${POWER_PORT:-15599}
BUILD_DIR=${BUILD_DIR:-build-bench}
LOG_REQUESTS=${LOG_REQUESTS:-false}
THREADS=$(nproc)
# nginx may keep as many idle upstream connections as the node does (50 to
# one host), split over its workers; NGX_KEEPALIVE sets another figure.
NGX_KEEPALIVE=${NGX_KEEPALIVE:-$((50 / THREADS))}
for t in wrk nginx haproxy sqlite3 python3; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

. bench/node_bin.sh

WORK_PREFIX=vorn-search-bench
. bench/lib.sh  # the script has changed to the repository root

NGX_PORT=$(free_port)
NODE_PORT=$(free_port)
# Two nginx: the upstream (on the power-service port) and the relay, so the
# relay's CPU per request is its own.
nginx_conf() {  # name, server block
  mkdir -p "$WORK/$1"
  cat >"$WORK/$1/nginx.conf" <<EOF
user root;
daemon off;
worker_processes 1;
pid $WORK/$1/nginx.pid;
error_log $WORK/$1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/$1/body;
  proxy_temp_path $WORK/$1/proxy;
  fastcgi_temp_path $WORK/$1/fcgi;
  uwsgi_temp_path $WORK/$1/uwsgi;
  scgi_temp_path $WORK/$1/scgi;
  keepalive_requests 1000000;
  $2
}
EOF
}
nginx_conf upstream "
  server {
    listen 127.0.0.1:$POWER_PORT;
    location / { default_type application/json; return 200 '{\"code\":0,\"msg\":\"ok\",\"data\":{\"list\":[{\"rank\":1,\"role_name\":\"bench\",\"power\":12345}]}}\n'; }
  }"
nginx_conf relay "
  upstream power { server 127.0.0.1:$POWER_PORT; keepalive $NGX_KEEPALIVE; }
  server {
    listen 127.0.0.1:$NGX_PORT;
    location / { proxy_pass http://power; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }"
# HAProxy: one thread, connections to the upstream reused and at most 50.
HAP_PORT=$(free_port)
printf '%s\n' global '  nbthread 1' '  maxconn 8000' defaults '  mode http' '  timeout connect 5s' \
  '  timeout client 60s' '  timeout server 60s' '  http-reuse always' frontend' relay' "  bind 127.0.0.1:$HAP_PORT" \
  '  default_backend upstream' 'backend upstream' "  server up 127.0.0.1:$POWER_PORT maxconn 50" >"$WORK/haproxy.cfg"
on_servers nginx -c "$WORK/upstream/nginx.conf" -p "$WORK/upstream" & PIDS+=($!)
on_servers nginx -c "$WORK/relay/nginx.conf" -p "$WORK/relay" & NGX_PID=$!
PIDS+=("$NGX_PID")
on_servers haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 & HAP_PID=$!
PIDS+=("$HAP_PID")
wait_port "$POWER_PORT"
wait_port "$NGX_PORT"
wait_port "$HAP_PORT"

DB=$WORK/vorn.db
on_servers "$VORN_BIN" -port "$NODE_PORT" -db "$DB" -node-id bench -ranklist-limit 1000000000 \
  -log-requests="$LOG_REQUESTS" -center-base "http://127.0.0.1:$POWER_PORT" $NODE_EXTRA_ARGS >"$WORK/node.log" &
NODE_PID=$!
PIDS+=("$NODE_PID")
wait_port "$NODE_PORT"
TOKEN=bench-token-0123456789abcdef
now=$(date +%s)
{
  echo "INSERT INTO node_users (id, username, password_hash, role, enabled, api_token, api_token_at, created_at) VALUES (1, 'bench', 'x', 'admin', 1, '$TOKEN', $now, $now);"
  for i in $(seq 1 20); do
    echo "INSERT INTO accounts (xcx_openid, owner_user_id, userid, enabled, created_at, updated_at) VALUES ('bench-xcx-$i', 1, 'u$i', 1, $now, $now);"
  done
} | sqlite3 "$DB"

run_wrk() {  # url, connections, server pid, label -> "rps p99 total non2xx cpu_us_per_request"
  local out t0 t1
  t0=$(cpu_ticks "$3")
  if [ -n "${PERF_OUT:-}" ] && [ "$3" = "$NODE_PID" ] && [ ! -e "$PERF_OUT.$4" ]; then
    on_load perf record -q -g -o "$PERF_OUT.$4" -p "$(pgrep -f -- "-port $NODE_PORT -db")" -- sleep "$SECS" >/dev/null 2>&1 &
  fi
  out=$(on_load wrk -t2 -c"$2" -d"${SECS}s" --latency -H "Authorization: Bearer $TOKEN" "$1")
  t1=$(cpu_ticks "$3")
  local rps p99 total non
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  non=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$rps $p99 $total ${non:-0} $(us_per_req "$t0" "$t1" "$total")"
}

echo "search benchmark: ${ROUNDS} rounds x ${SECS}s, wrk -t2, node access log: $LOG_REQUESTS, nginx keepalive $NGX_KEEPALIVE per worker"
[ -n "${SERVER_CPUS:-}" ] && echo "servers on CPUs $SERVER_CPUS, wrk on CPU $LOAD_CPUS; CPU per request from /proc/<pid>/stat"
node_2xx=0
for c in $CONNS; do
  for r in $(seq 1 "$ROUNDS"); do
    read -r n_rps n_p99 n_total n_non n_cpu < <(run_wrk "http://127.0.0.1:$NODE_PORT/searchherobyadcode?adcode=440300&hero=1" "$c" "$NODE_PID" metered)
    read -r x_rps x_p99 _ _ x_cpu < <(run_wrk "http://127.0.0.1:$NGX_PORT/searchherobyadcode?adcode=440300&hero=1" "$c" "$NGX_PID" nginx)
    read -r p_rps p_p99 _ _ p_cpu < <(run_wrk "http://127.0.0.1:$NODE_PORT/api/bench/relay?adcode=440300&hero=1" "$c" "$NODE_PID" passthrough)
    read -r h_rps h_p99 _ _ h_cpu < <(run_wrk "http://127.0.0.1:$HAP_PORT/searchherobyadcode?adcode=440300&hero=1" "$c" "$HAP_PID" haproxy)
    node_2xx=$((node_2xx + n_total - n_non))
    ratio=$(python3 -c "print(f'{$n_rps/$x_rps:.2f}')")
    cpu_ratio=$(python3 -c "print(f'{$n_cpu/$x_cpu:.2f}' if $x_cpu > 0 else '-')")
    pass_ratio=$(python3 -c "print(f'{$n_cpu/$p_cpu:.2f}' if $p_cpu > 0 else '-')")
    hap_ratio=$(python3 -c "print(f'{$n_rps/$h_rps:.2f}, cpu {$n_cpu/$h_cpu:.2f}' if $h_cpu > 0 else '-')")
    printf 'c=%-4s round %s: metered %8s req/s p99 %-8s cpu %5s us/req | nginx %8s req/s p99 %-8s cpu %5s us/req | passthrough %8s req/s p99 %-8s cpu %5s us/req | haproxy %8s req/s p99 %-8s cpu %5s us/req | metered/nginx %s, cpu %s, cpu/passthrough %s, metered/haproxy %s\n' \
      "$c" "$r" "$n_rps" "$n_p99" "$n_cpu" "$x_rps" "$x_p99" "$x_cpu" "$p_rps" "$p_p99" "$p_cpu" "$h_rps" "$h_p99" "$h_cpu" "$ratio" "$cpu_ratio" "$pass_ratio" "$hap_ratio"
  done
done
sleep 1
used=$(sqlite3 "$DB" 'SELECT COALESCE(SUM(used), 0) FROM ranklist_quota;')
echo "2xx replies counted by wrk: $node_2xx; sum of used in ranklist_quota: $used (difference $((used - node_2xx)): requests in flight when wrk stopped)"
