#!/usr/bin/env bash
# Starts the client from a build's bin folder: scripts/run-client.sh <bin-dir>
#
# Without a display it starts Xvfb with openbox itself, waits a few seconds, saves a
# screenshot to <build>/demo-screenshot.png and keeps the client running until Ctrl-C
# (LORIVAN_DEMO_ONCE=1: exits after the screenshot). Settings and data go to a folder under
# the build (not the user's own configuration) unless LORIVAN_DEMO_REAL=1.
set -euo pipefail

bin="$(cd "${1:?usage: run-client.sh <bin-dir>}" && pwd)"
build="$(dirname "$bin")"
client="$bin/Lorivan"
[[ -x "$client" ]] || { echo "run-client: $client is not built" >&2; exit 1; }
wait_s="${LORIVAN_DEMO_WAIT:-4}"

if [[ "${LORIVAN_DEMO_REAL:-0}" != 1 ]]; then
  demo="$build/demo-home"
  mkdir -p "$demo/config" "$demo/data" "$demo/cache"
  chmod 700 "$demo" "$demo/config" "$demo/data" "$demo/cache"
  export XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" XDG_CACHE_HOME="$demo/cache"
  unset LOCALAPPDATA
  # Keeps the demo's data protection key out of the user's own key ring.
  unset DBUS_SESSION_BUS_ADDRESS
  echo "run-client: demo settings and data under $demo"
fi

pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[i]}"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

headless=0
if [[ -z "${DISPLAY:-}" ]]; then
  headless=1
  command -v Xvfb >/dev/null || { echo "run-client: Xvfb is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  # Xvfb picks a free display number itself and writes it once it accepts clients.
  numberfile="$build/demo-display"
  : >"$numberfile"
  Xvfb -displayfd 1 -screen 0 1280x900x24 -nolisten tcp >"$numberfile" 2>"$build/demo-xvfb.log" &
  pids+=($!)
  n=""
  for _ in $(seq 100); do n="$(tr -dc 0-9 <"$numberfile")"; [[ -n "$n" ]] && break; sleep 0.1; done
  [[ -n "$n" ]] || { echo "run-client: Xvfb did not start (see $build/demo-xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$n"
  openbox >"$build/demo-openbox.log" 2>&1 &
  pids+=($!)
  # A window mapped before the window manager has taken over the screen stays unmanaged.
  wm=0
  for _ in $(seq 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then wm=1; break; fi
    sleep 0.1
  done
  ((wm)) || echo "run-client: openbox did not come up (see $build/demo-openbox.log); windows have no frames" >&2
  echo "run-client: no display, running under Xvfb on $DISPLAY with openbox"
fi

# LORIVAN_DEMO_WEBMAIL=1 (scripts/demo.sh): the substitute web mail server on 127.0.0.1 and a
# demo account stored through the settings store, so that the client logs in by itself.
if [[ "${LORIVAN_DEMO_WEBMAIL:-0}" == 1 ]]; then
  server="$bin/lorivan-webmail"
  [[ -x "$server" && -x "$bin/lorivan-demo-account" ]] || { echo "run-client: the demo server is not built" >&2; exit 1; }
  state="${demo:-$build/demo-home}/webmail"
  rm -rf "$state"
  mkdir -p "$state"
  chmod 700 "$state"
  password_file="$state/password"
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$password_file")
  "$server" --port 0 --state-dir "$state" --ready-file "$state/ready.json" \
    --password-file "$password_file" --exit-with-parent >"$build/demo-webmail.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [[ -s "$state/ready.json" ]] && break; sleep 0.1; done
  [[ -s "$state/ready.json" ]] || { echo "run-client: the web mail server did not start (see $build/demo-webmail.log)" >&2; exit 1; }
  ready_value() { node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); process.stdout.write(String(r[process.argv[2]]));' "$state/ready.json" "$1"; }
  origin="$(ready_value origin)"
  "$bin/lorivan-demo-account" "$origin/ps/" demo "$password_file"
  export LORIVAN_DEMO_TRUSTED_SPKI="$(ready_value spki)"
  export LORIVAN_DEMO_HOST_RULES="$(ready_value host_resolver_rules)"
  export LORIVAN_DEMO_CHROMIUM_LOG="$build/demo-chromium.log"
  wait_s="${LORIVAN_DEMO_WAIT:-10}"
  echo "run-client: substitute web mail at $origin (127.0.0.1), demo account stored"
fi

"$client" >"$build/demo-client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")
echo "run-client: Lorivan started (pid $client_pid, output in $build/demo-client.log)"

if ((headless)); then
  sleep "$wait_s"
  if ! kill -0 "$client_pid" 2>/dev/null; then
    echo "run-client: Lorivan ended early:" >&2
    tail -20 "$build/demo-client.log" >&2
    exit 1
  fi
  shot="$build/demo-screenshot.png"
  import -window root "$shot"
  echo "run-client: screenshot saved to $shot"
  [[ "${LORIVAN_DEMO_ONCE:-0}" == 1 ]] && exit 0
  echo "run-client: the client keeps running; press Ctrl-C to stop it"
fi
wait "$client_pid"
