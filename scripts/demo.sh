#!/usr/bin/env bash
# The client's main job: installs what is missing, builds, and starts Lorivan.
# Without a display it runs under Xvfb and saves a screenshot.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LORIVAN_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# The demo runs against the substitute web mail server with a stored demo account.
export LORIVAN_DEMO_WEBMAIL="${LORIVAN_DEMO_WEBMAIL:-1}"
exec "$root/scripts/run-client.sh" "$build/bin"
