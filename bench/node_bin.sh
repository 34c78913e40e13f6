# shellcheck shell=bash
# Sourced by the benches: VORN_BIN as given, or a Release build in
# $BUILD_DIR wired to the simulator's power port, built here when missing.
if [ -z "${VORN_BIN:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVORN_POWER_BASE="http://127.0.0.1:$POWER_PORT" >/dev/null
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target vorn-node-v2 >/dev/null
  VORN_BIN=$PWD/$BUILD_DIR/vorn-node-v2
fi
