#!/usr/bin/env bash
# Builds the store's fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in a build folder of their own and runs each for a bounded time, starting from
# the seeds in tests/fuzz/corpus. New inputs go to a scratch corpus, never into the repository;
# a crash leaves its input in <build>/fuzz-artifacts and fails the run.
#   LORIVAN_FUZZ_BUILD_DIR  build folder (default <repo>/build-fuzz)
#   LORIVAN_FUZZ_SECONDS    time per target (default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LORIVAN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${LORIVAN_FUZZ_SECONDS:-60}"
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
    echo "fuzz: clang is not installed" >&2
    exit 1
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DLORIVAN_FUZZ=ON >/dev/null
# Only the targets and what they link.
cmake --build "$build" -j"${LORIVAN_FUZZ_JOBS:-6}" --target FuzzStoreRequests FuzzStorePages
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for target in FuzzStoreRequests FuzzStorePages; do
    case "$target" in
        FuzzStoreRequests) seeds="$root/tests/fuzz/corpus/requests"; max_len=16384 ;;
        FuzzStorePages) seeds="$root/tests/fuzz/corpus/pages"; max_len=65536 ;;
    esac
    work="$(mktemp -d)"
    echo "fuzz: $target for ${seconds} s"
    # The outer bound catches a target that stops answering; libFuzzer's own ends the run.
    if ! timeout --kill-after=30 $((seconds + 120)) "$build/bin/$target" "$work" "$seeds" \
        -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=3072 \
        -artifact_prefix="$artifacts/$target-" -print_final_stats=1 2>"$build/$target.log"; then
        echo "fuzz: $target failed; see $build/$target.log and $artifacts" >&2
        tail -n 40 "$build/$target.log" >&2 || true
        status=1
    else
        grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/$target.log" || true
    fi
    rm -rf "$work"
done
exit "$status"
