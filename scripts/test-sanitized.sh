#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers into its own folder
# (build-sanitize/, see cmake/Sanitize.cmake) and runs the tests there. Arguments go to ctest
# (`-LE node` runs the C++ tests alone). Fails when a test fails or when any process of the
# run left a sanitizer report; the reports are printed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LORIVAN_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLORIVAN_SANITIZE=ON >/dev/null
cmake --build "$build" -j"${LORIVAN_BUILD_JOBS:-$(nproc)}"
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
cd "$build"
status=0
# Bounded like the normal run; the sanitized programs are slower, not stuck.
timeout --kill-after=60 2700 ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
        echo "==== sanitizer report $report" >&2
        cat "$report" >&2
    done
    status=1
fi
exit "$status"
