#!/usr/bin/env bash
# Builds and runs the benchmarks. Each prints its own ratios against a baseline measured
# in the same run. The end-to-end corpus benchmark takes minutes: it runs only when asked,
# with the number of messages (the issue's figure is 10000): scripts/bench.sh --e2e 10000
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LORIVAN_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
bin="$build/bin"
export LORIVAN_BIN_DIR="$bin" LORIVAN_SOURCE_DIR="$root"
# Every benchmark's output is kept, so that its ratios can be gathered into one table.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
ran=()
run() {
  local name="$1"
  shift
  echo "== $name"
  ran+=("$name")
  timeout "$@" 2>&1 | tee "$logs/$name.log"
}
for bench in runtime_bench hub_store_bench bundles_verify_bench store_bench desk_page_bench webmail_sync_bench; do
  run "$bench" 900 "$bin/$bench"
done
# The local mail page painting a 100-row list and the reading pane, against the store's own
# deskPage time.
run web_paint_list_bench 900 node "$root/bench/web/paint-list.bench.mjs"
if [[ "${1:-}" == "--e2e" ]]; then
  run e2e_offline_corpus_bench 3600 "$bin/e2e_offline_corpus_bench" "${2:-10000}"
  # One request from the local mail page against bare Chromium pages with and without the
  # client's DevTools domains.
  run e2e_page_fetch_bench 900 "$bin/e2e_page_fetch_bench"
fi
echo
echo "== ratios"
for name in "${ran[@]}"; do
  found=0
  while IFS= read -r line; do
    printf '%-26s %s\n' "$name" "$(echo "$line" | sed -E 's/^[[:space:]]+//; s/[[:space:]]+/ /g')"
    found=1
  done < <(grep -i 'ratio' "$logs/$name.log" | grep -v '^==' || true)
  [[ $found == 1 ]] || printf '%-26s %s\n' "$name" "(no ratio printed)"
done
