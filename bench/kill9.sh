#!/usr/bin/env bash
# kill -9 benchmark (not a test): cycles of metered load, SIGKILL at a random
# moment, PRAGMA integrity_check, restart on the same database. Per cycle the
# counts lost (2xx replies seen less counts stored) must stay within
# rate x commit window + calls in flight at the kill, the window being the
# 10 ms commit delay with room for the commit itself (100 ms). Prints each
# cycle and the distribution of lost counts; exit 1 when a cycle breaks the
# bound or the check.
#
# Usage: bench/kill9.sh [cycles=50] [rate=200]
# Needs a node built with -DVORN_POWER_BASE=http://127.0.0.1:$POWER_PORT
# (VORN_BIN, or build-bench/ configured and built here when missing).
set -euo pipefail
SELF=$(realpath "$0")
cd "$(dirname "$0")/.."
CYCLES=${1:-50}
RATE=${2:-200}
POWER_PORT=${POWER_PORT:-15599}
BUILD_DIR=${BUILD_DIR:-build-bench}
for t in node sqlite3; do command -v $t >/dev/null || { echo "missing $t" >&2; exit 1; }; done

. bench/node_bin.sh
. bench/netns.sh
export VORN_BIN
exec node bench/kill9.mjs --cycles "$CYCLES" --rate "$RATE" --power-port "$POWER_PORT"
