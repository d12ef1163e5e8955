#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LORIVAN_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$build"
# Bounded: no single test may hang the run (each also has its own CTest time-out).
timeout --kill-after=60 2700 ctest --output-on-failure -j"$(nproc)" "$@"
# The whole run (no arguments) also builds and tests the Windows seams under Wine.
if [[ $# -eq 0 ]]; then
    "$root/scripts/test-windows.sh"
fi
