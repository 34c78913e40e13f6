#!/usr/bin/env bash
# Soak benchmark (not a test): the node and the upstream simulator in chaos
# mode (latency spikes, resets before and in the middle of replies, 5xx,
# trickling replies, token-expired answers), mixed traffic at fixed rates
# (metered calls from three node users, passthrough, pages, node API reads
# and writes, sign-ins right and wrong, relay logins, an online backup every
# three minutes). One line a minute: requests per second and p50/p99 per
# kind, the node's RSS, open descriptors, open connections, idle upstream
# connections and counts waiting to be committed. At the end, the invariant
# table; exit 1 when one fails.
#
# Usage: bench/soak.sh [minutes=30] [seed=2718]
# Needs a node built with -DVORN_POWER_BASE=http://127.0.0.1:$POWER_PORT
# (VORN_BIN, or build-bench/ configured and built here when missing).
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$0")/.."
MINUTES=${1:-30}
SEED=${2:-2718}
POWER_PORT=${POWER_PORT:-15599}
BUILD_DIR=${BUILD_DIR:-build-bench}
for t in node sqlite3; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

. bench/node_bin.sh
. bench/netns.sh
export VORN_BIN
exec node bench/soak.mjs --minutes "$MINUTES" --seed "$SEED" --power-port "$POWER_PORT"
