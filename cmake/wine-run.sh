#!/usr/bin/env bash
# Runs one Windows program under Wine in the build's own prefix (WINEPREFIX, set by the tests),
# with Wine's own diagnostics off so that the test's output is the program's.
set -euo pipefail
: "${WINEPREFIX:?set WINEPREFIX to the Wine prefix of the build}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
wine=$(command -v wine64 || true)
[[ -n "$wine" ]] || wine=/usr/lib/wine/wine64
exec "$wine" "$@"
