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
for bench in runtime_bench hub_store_bench bundles_verify_bench store_bench desk_page_bench webmail_sync_bench; do
  echo "== $bench"
  timeout 900 "$bin/$bench"
done
# The local mail page painting a 100-row list and the reading pane, against the store's own
# deskPage time.
echo "== web_paint_list_bench"
timeout 900 node "$root/bench/web/paint-list.bench.mjs"
if [[ "${1:-}" == "--e2e" ]]; then
  echo "== e2e_offline_corpus_bench ${2:-10000}"
  timeout 3600 "$bin/e2e_offline_corpus_bench" "${2:-10000}"
fi
