// What verifying both built-in bundles costs at start-up (LoadBundle: manifest JSON,
// signature, payload rules, SHA-256 of each file), against only hashing the same bytes.
// Prints the ratio after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "offline/BuiltinResources.h"
#include "offline/Shell.h"
#include "platform/linux/OpenSslCrypto.h"

namespace {

using namespace lorivan::offline;

// Times two loops over the same embedded bytes and compares them. Both hash through this one
// crypto object, so the ratio reflects the work LoadBundle adds rather than a different SHA-256.
// The reporter keeps each benchmark's time under its function name while the table prints, and
// main reads those times back once the runs are over.
lorivan::platform::linux_::TOpenSslCrypto gCrypto;

TBundleContext Context() { return {&gCrypto, nullptr, &BuiltinResources()}; }

// The bytes verification reads: both manifests and all eight files.
std::size_t HashedBytes() {
    std::size_t total = 0;
    for (auto name : {kOfflineManifestResource, kDesktopManifestResource})
        total += BuiltinResources().Find(name)->size();
    for (int i = 0; i < kBundleFileCount; ++i)
        total += BuiltinResources().Find(kOfflineResourceNames[i])->size() +
                 BuiltinResources().Find(kDesktopResourceNames[i])->size();
    return total;
}

void BM_VerifyBuiltIns(benchmark::State& state) {
    const TBundleContext context = Context();
    for (auto _ : state) {
        auto offline = LoadBundle(context, {}, nullptr, 0, false);
        auto desktop = LoadBundle(context, {}, nullptr, 0, true);
        benchmark::DoNotOptimize(offline);
        benchmark::DoNotOptimize(desktop);
    }
    // One iteration covers both bundles here and in BM_RawSha256, so the two bytes-per-second
    // figures are directly comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * HashedBytes()));
}

void BM_RawSha256(benchmark::State& state) {
    const auto& resources = BuiltinResources();
    for (auto _ : state) {
        for (auto name : {kOfflineManifestResource, kDesktopManifestResource})
            benchmark::DoNotOptimize(gCrypto.Sha256(*resources.Find(name)));
        for (int i = 0; i < kBundleFileCount; ++i) {
            benchmark::DoNotOptimize(gCrypto.Sha256(*resources.Find(kOfflineResourceNames[i])));
            benchmark::DoNotOptimize(gCrypto.Sha256(*resources.Find(kDesktopResourceNames[i])));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * HashedBytes()));
}

// At least half a second of measuring each; a minimum set here takes precedence over the
// --benchmark_min_time flag.
BENCHMARK(BM_RawSha256)->MinTime(0.5);
BENCHMARK(BM_VerifyBuiltIns)->MinTime(0.5);

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The function name leaves out the min_time suffix shown in the table, so main can look it
        // up by the plain name. The adjusted time is per iteration in the run's unit, and the
        // multiplier is units per second: 250000 ns / 1e9 = 0.00025 s, printed later as 250.0 us.
        for (const Run& run : runs)
            Seconds[run.run_name.function_name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    std::map<std::string, double> Seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.Seconds;
    // A --benchmark_filter can leave either one out; without both times there is no ratio to
    // print.
    if (s.count("BM_RawSha256") && s.count("BM_VerifyBuiltIns"))
        std::printf("both built-in bundles (%zu bytes): verify %.1f us, raw SHA-256 %.1f us, "
                    "verify/raw time ratio %.1f\n",
                    HashedBytes(), s["BM_VerifyBuiltIns"] * 1e6, s["BM_RawSha256"] * 1e6,
                    s["BM_VerifyBuiltIns"] / s["BM_RawSha256"]);
    benchmark::Shutdown();
    return 0;
}
