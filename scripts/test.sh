#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (--sanitize: see below).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LORIVAN_BUILD_DIR:-$root/build}"
# --sanitize: the same tests in a separate build under the address and undefined-behaviour
# sanitizers; any sanitizer report fails the run.
if [[ "${1:-}" == "--sanitize" ]]; then
    shift
    exec "$root/scripts/test-sanitized.sh" "$@"
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$build"
# Bounded: no single test may hang the run (each also has its own CTest time-out).
timeout --kill-after=60 2700 ctest --output-on-failure -j"$(nproc)" "$@"
# The whole run (no arguments) also builds and tests the Windows seams under Wine.
if [[ $# -eq 0 ]]; then
    "$root/scripts/test-windows.sh"
fi
# The whole run also fuzzes the store (scripts/fuzz.sh, 60 s per target) where clang is installed.
if [[ $# -eq 0 ]] && command -v clang++ >/dev/null; then
    "$root/scripts/fuzz.sh"
fi
