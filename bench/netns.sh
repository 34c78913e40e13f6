# shellcheck shell=bash
# Sourced by the long benchmarks before they start anything: as root, run the
# rest of the script in a network namespace of its own, so the simulator holds
# the build's fixed power port on a private loopback while test suites running
# at the same time keep the host's. Elsewhere the host's loopback is used.
# The script sets SELF to its own absolute path before it changes directory.
if [ "$(id -u)" = 0 ] && [ -z "${VORN_BENCH_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  export VORN_BENCH_NETNS=1 VORN_BIN
  exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$SELF" "$@"
fi
