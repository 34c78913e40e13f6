#!/usr/bin/env bash
# Passthrough benchmark on loopback (not a test).
#
# 1. Small GETs with wrk: through the node's passthrough, through nginx
#    proxy_pass with an upstream keep-alive pool as large as the connections
#    (so it never reconnects), and through HAProxy (http-reuse always,
#    server maxconn 50 like the node's pool), to the same upstream (nginx
#    answering "return 200"); runs alternate. Prints requests/s, p99
#    and CPU per request of each (medians over the rounds), the upstream
#    connections each opened per run, and the ratios to both references.
# 2. A 512 MiB reply body and a 512 MiB request body relayed by the node;
#    prints the node's peak RSS growth during each.
#
# The relays get `cores` CPUs of their own (taskset), and the same figure for
# their threads: node -loops, nginx worker_processes, HAProxy nbthread. The
# upstream has CPUs of its own, wrk the rest (bench/lib.sh).
#
# Usage: bench/passthrough.sh [cores=1] [rounds=3] [seconds=10] [connections="32 128"]
# Needs build/vorn-node-v2 (or VORN_BIN), wrk, nginx, haproxy, curl, taskset.
# UP_TLS=1: the three relays reach the upstream over TLS (a certificate
# authority made for the run; the node trusts it through SSL_CERT_FILE, which
# only this bench sets), where every upstream connection opened is also a
# handshake.
# BASE_BIN=path: a second node binary (e.g. a build of main) measured beside
#   the first under the same layout, as "base", with the ratios node/base.
# PERF_OUT=path: `perf record -g` of the node during its first run, there.
set -euo pipefail
# NODE_EXTRA_ARGS: more node options, e.g. "-metrics-addr 127.0.0.1:9464".
NODE_EXTRA_ARGS=${NODE_EXTRA_ARGS:-}
cd "$(dirname "$0")/.."

CORES_R=${1:-1}
ROUNDS=${2:-3}
SECS=${3:-10}
CONNS=${4:-"32 128"}
BIN=${VORN_BIN:-$PWD/build/vorn-node-v2}
BASE_BIN=${BASE_BIN:-}
[ -x "$BIN" ] || { echo "missing $BIN: build it first" >&2; exit 1; }
[ -z "$BASE_BIN" ] || [ -x "$BASE_BIN" ] || { echo "missing $BASE_BIN" >&2; exit 1; }
for t in wrk nginx haproxy curl taskset; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

WORK_PREFIX=vorn-bench
. bench/lib.sh  # the script has changed to the repository root
relay_layout "$CORES_R"
# nginx keeps as many idle upstream connections per worker as there are
# client connections: with fewer it closes and reopens them under load.
max_conns=0
for c in $CONNS; do [ "$c" -gt "$max_conns" ] && max_conns=$c; done
NGX_KEEPALIVE=${NGX_KEEPALIVE:-$max_conns}

UP_PORT=$(free_port)
NGX_PORT=$(free_port)
NODE_PORT=$(free_port)
HAP_PORT=$(free_port)
BASE_PORT=$(free_port)
BIG_MIB=512
truncate -s ${BIG_MIB}M "$WORK/big.bin"

UP_TLS=${UP_TLS:-0}
UP_SCHEME=http
UP_TLS_LISTEN=
NGX_TLS=
HAP_TLS=
if [ "$UP_TLS" = 1 ]; then
  UP_TLS_PORT=$(free_port)
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vorn bench CA" \
    -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$WORK/up.key" -out "$WORK/up.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$WORK/up.ext"
  openssl x509 -req -in "$WORK/up.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile "$WORK/up.ext" -out "$WORK/up.pem" 2>/dev/null
  UP_SCHEME=https
  UP_TLS_LISTEN="listen 127.0.0.1:$UP_TLS_PORT ssl; ssl_certificate $WORK/up.pem; ssl_certificate_key $WORK/up.key;"
  NGX_TLS="proxy_ssl_verify on; proxy_ssl_trusted_certificate $WORK/ca.pem; proxy_ssl_name localhost; proxy_ssl_server_name on;"
  HAP_TLS="ssl verify required ca-file $WORK/ca.pem sni str(localhost) verifyhost localhost"
  export SSL_CERT_FILE=$WORK/ca.pem
fi
UP_RELAY_PORT=${UP_TLS_PORT:-$UP_PORT}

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
    listen 127.0.0.1:$UP_PORT;
    $UP_TLS_LISTEN
    client_max_body_size 0;
    location = /up_status { stub_status; }
    location = /api/big { alias $WORK/big.bin; default_type application/octet-stream; }
    location /api/ { default_type application/json; return 200 '{\"ok\":true,\"data\":\"0123456789abcdef0123456789abcdef\"}\n'; }
  }"
nginx_conf proxy "$CORES_R" "
  upstream center { server 127.0.0.1:$UP_RELAY_PORT; keepalive $NGX_KEEPALIVE; }
  server {
    listen 127.0.0.1:$NGX_PORT;
    location / {
      proxy_pass $UP_SCHEME://center;
      $NGX_TLS
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"

cat >"$WORK/haproxy.cfg" <<EOF
global
  nbthread $CORES_R
  maxconn 8000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend relay
  bind 127.0.0.1:$HAP_PORT
  default_backend upstream
backend upstream
  server up 127.0.0.1:$UP_RELAY_PORT maxconn 50 $HAP_TLS
EOF

on_upstream nginx -c "$WORK/upstream/nginx.conf" -e "$WORK/upstream/error.log" & PIDS+=($!)
on_relay nginx -c "$WORK/proxy/nginx.conf" -e "$WORK/proxy/error.log" & NGX_PID=$!
PIDS+=("$NGX_PID")
on_relay haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 & HAP_PID=$!
PIDS+=("$HAP_PID")
mkdir -p "$WORK/node"
on_relay "$BIN" -port "$NODE_PORT" -db "$WORK/node/vorn.db" -node-id bench -log-requests=false -loops "$CORES_R" \
  -center-base "$UP_SCHEME://127.0.0.1:$UP_RELAY_PORT" $NODE_EXTRA_ARGS >"$WORK/node/out.log" 2>&1 & NODE_PID=$!
PIDS+=("$NODE_PID")
WHO="node nginx haproxy"
if [ -n "$BASE_BIN" ]; then
  mkdir -p "$WORK/base"
  on_relay "$BASE_BIN" -port "$BASE_PORT" -db "$WORK/base/vorn.db" -node-id bench -log-requests=false -loops "$CORES_R" \
    -center-base "$UP_SCHEME://127.0.0.1:$UP_RELAY_PORT" $NODE_EXTRA_ARGS >"$WORK/base/out.log" 2>&1 & BASE_PID=$!
  PIDS+=("$BASE_PID")
  wait_port "$BASE_PORT"
  WHO="node base nginx haproxy"
fi
wait_port "$UP_PORT"; wait_port "$NGX_PORT"; wait_port "$NODE_PORT"; wait_port "$HAP_PORT"
port_of() { case $1 in node) echo "$NODE_PORT" ;; base) echo "$BASE_PORT" ;; nginx) echo "$NGX_PORT" ;; haproxy) echo "$HAP_PORT" ;; esac; }
pid_of() { case $1 in node) echo "$NODE_PID" ;; base) echo "$BASE_PID" ;; nginx) echo "$NGX_PID" ;; haproxy) echo "$HAP_PID" ;; esac; }

PATH_Q="/api/bench/item?b=2&a=1"
for who in $WHO; do curl -fsS "http://127.0.0.1:$(port_of "$who")$PATH_Q" >/dev/null; done

# Connections the upstream accepted so far (its stub_status).
up_accepts() { curl -fsS "http://127.0.0.1:$UP_PORT/up_status" | awk 'NR==3 {print $1}'; }

# wrk's "Requests/sec", the 99% latency in ms, CPU µs per request of the
# relay (pid) and the upstream connections it opened during the run.
run_wrk() {  # port pid connections
  local out rps p99 t0 t1 a0 a1 reqs
  t0=$(cpu_ticks "$2"); a0=$(up_accepts)
  if [ -n "${PERF_OUT:-}" ] && [ "$2" = "$NODE_PID" ] && [ ! -e "$PERF_OUT" ]; then
    on_load perf record -q -g -o "$PERF_OUT" -p "$(pgrep -P "$2")" -- sleep "$SECS" >/dev/null 2>&1 &
  fi
  out=$(on_load wrk -t"$(($3 < LOAD_THREADS ? $3 : LOAD_THREADS))" -c"$3" -d"${SECS}s" --latency "http://127.0.0.1:$1$PATH_Q")
  t1=$(cpu_ticks "$2"); a1=$(up_accepts)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  # The status reads are connections of their own: one of the two counts.
  echo "$rps $p99 $(us_per_req "$t0" "$t1" "$reqs") $((a1 - a0 - 1))"
}
col() { cut -d' ' -f"$2" "$WORK/$1.txt" | median; }

[ "$UP_TLS" = 1 ] && echo "== the upstream is reached over TLS (TLS 1.2+, certificate verified)"
echo "== small GET $PATH_Q: relays on $CORES_R core(s), $ROUNDS alternating rounds of ${SECS}s at $CONNS connections, nginx keepalive $NGX_KEEPALIVE per worker, HAProxy maxconn 50"
layout_line "$CORES_R"
echo "node loops: $(node_loops "$WORK/node/out.log" "$NODE_PID")${BASE_BIN:+; base node ($BASE_BIN): $(node_loops "$WORK/base/out.log" "$BASE_PID")}"
for who in $WHO; do
  on_load wrk -t"$LOAD_THREADS" -c32 -d2s "http://127.0.0.1:$(port_of "$who")$PATH_Q" >/dev/null  # warm-up
done
row='%-8s %10.0f req/s  p99 %7.2f ms  %6.1f µs CPU/req  %6.0f upstream conns\n'
for c in $CONNS; do
  for who in $WHO; do : >"$WORK/$who.txt"; done
  for r in $(seq 1 "$ROUNDS"); do
    echo "c=$c round $r"
    for who in $WHO; do
      v=$(run_wrk "$(port_of "$who")" "$(pid_of "$who")" "$c")
      echo "$v" >>"$WORK/$who.txt"
      # shellcheck disable=SC2086
      printf "  $row" "$who" $v
    done
  done
  echo "c=$c median"
  for who in $WHO; do printf "  $row" "$who" "$(col $who 1)" "$(col $who 2)" "$(col $who 3)" "$(col $who 4)"; done
  for ref in ${BASE_BIN:+base} nginx haproxy; do
    awk -v a="$(col node 1)" -v b="$(col $ref 1)" -v c="$(col node 2)" -v d="$(col $ref 2)" -v e="$(col node 3)" -v f="$(col $ref 3)" -v r=$ref -v k="$c" \
      'BEGIN {printf "c=%s ratio node/%s throughput %.2f, p99 %.2f, CPU per request %.2f\n", k, r, a/b, c/d, (f > 0 ? e/f : 0)}'
  done
done

# The node itself, not the subshell that started it.
NODE_PROC=$(pgrep -f -- "-port $NODE_PORT -db" | head -1)
kb() { awk -v k="$1" '$1==k":" {print $2}' /proc/"$NODE_PROC"/status; }
# Peak RSS growth of the node while cmd runs: the peak mark is reset first.
rss_growth() {
  echo 5 >/proc/"$NODE_PROC"/clear_refs
  local before after
  before=$(kb VmRSS)
  "$@"
  after=$(kb VmHWM)
  echo "$((after - before)) KiB (peak RSS $after KiB, before $before KiB)"
}
down() {
  local got
  got=$(curl -fsS -o /dev/null -w '%{size_download} %{time_total}' "http://127.0.0.1:$NODE_PORT/api/big")
  echo "  downloaded ${got% *} bytes in ${got#* }s" >&2
  [ "${got% *}" = $((BIG_MIB << 20)) ] || { echo "  short download" >&2; exit 1; }
}
up() {
  local got
  got=$(curl -fsS -o /dev/null -w '%{size_upload} %{time_total} %{http_code}' -T "$WORK/big.bin" \
    "http://127.0.0.1:$NODE_PORT/api/upload")
  echo "  uploaded $got (bytes, s, status)" >&2
}
echo "== ${BIG_MIB} MiB through the node (target: peak RSS growth < 8 MiB)"
echo "reply body:   $(rss_growth down)"
echo "request body: $(rss_growth up)"
