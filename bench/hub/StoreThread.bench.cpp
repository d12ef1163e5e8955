// Store round trips through TStoreThread against a bare pipe echo with the same store
// program, measured in the same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "offline/StoreContract.h"
#include "offline/StoreThread.h"
#include "platform/linux/PipeProcess.h"

namespace {

using lorivan::offline::TStoreThread;

// Follows the /proc/self/exe link to the running binary and takes its directory, so the working
// directory has no influence; ScriptedStore has to lie beside the benchmark executable.
std::string StorePath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ScriptedStore").string();
}

// All four benchmarks send these same bytes, so their rates differ by the path a request takes and
// not by its size.
const std::string kPacket = "RPC|{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D}|0|shell|" +
                            std::string(64, 'a') + "|https://mail.example.cz|" +
                            R"({"v":1,"id":"42","method":"listMessages","args":{"folder":"INBOX"}})";

// One frame out, one frame back, directly on the pipes.
class TBareEcho {
public:
    // FProcess is started from FLauncher inside the initializer list. That works because FLauncher
    // is declared first and is therefore constructed first; swapping the two members would use a
    // launcher that does not exist yet.
    TBareEcho() : FProcess(FLauncher.Start(StorePath(), std::filesystem::path(StorePath()).parent_path())) {}
    // Closes both pipes before waiting: a child that reads until its input ends would otherwise
    // hold the wait up to its limit of 3000.
    ~TBareEcho() {
        FProcess->CloseInput();
        FProcess->CloseOutput();
        FProcess->WaitForExit(3000);
    }
    void Send(const std::string& packet) {
        const std::string frame = lorivan::offline::EncodeFrame(packet);
        FProcess->Write(frame.data(), frame.size());
    }
    // Reads the 4-byte prefix, decodes the length from it and then takes exactly that many bytes.
    // Each reply must be consumed whole, or the next call would decode payload bytes as a length.
    // A length of 0 gives an empty string without a second read.
    std::string Receive() {
        unsigned char prefix[4];
        ReadExact(prefix, 4);
        std::string reply(static_cast<std::size_t>(lorivan::offline::DecodeLength(prefix)), '\0');
        ReadExact(reply.data(), reply.size());
        return reply;
    }

private:
    // A pipe may hand over fewer bytes than asked for, so this loops: with 10 wanted and 4
    // received, the next read asks for 6 at offset 4. A read of 0 bytes means that the other end
    // is gone and throws, as looping on would never finish.
    void ReadExact(void* data, std::size_t size) {
        auto* at = static_cast<char*>(data);
        while (size) {
            const std::size_t got = FProcess->Read(at, size);
            if (!got) throw std::runtime_error("store ended");
            at += got;
            size -= got;
        }
    }
    lorivan::platform::linux_::TPosixProcessLauncher FLauncher;
    std::unique_ptr<lorivan::platform::IPipeProcess> FProcess;
};

// Counts replies and lets the benchmark wait for a number of them.
class TWaiter {
public:
    // The returned function captures this, so the waiter must stay alive until its replies have
    // come. The benchmarks keep to that by waiting for their full count of sent requests before
    // they return.
    lorivan::offline::TOfflineResult Callback() {
        return [this](const std::string&) {
            std::lock_guard lock(FLock);
            // Wakes the benchmark only once its batch is complete.
            if (++FCount >= FTarget) FSignal.notify_one();
        };
    }
    // The count is a running total since construction, not a batch size: after the warm-up request
    // the first batch waits for 257, the next for 513. Replies that arrive before this call are
    // already in FCount, so the predicate catches them and no wakeup is lost.
    void WaitFor(long count) {
        std::unique_lock lock(FLock);
        FTarget = count;
        FSignal.wait(lock, [&] { return FCount >= count; });
    }

private:
    std::mutex FLock;
    std::condition_variable FSignal;
    long FCount = 0;
    long FTarget = 0;
};

// One request frame is about 210 bytes, so a batch is about 54 KB, below the 64 KiB a Linux pipe
// holds by default. A much larger batch could leave the bare benchmark blocked in writing while
// the store blocks on replies nobody reads yet.
constexpr int kBatch = 256;

void BM_BarePipeRoundTrip(benchmark::State& state) {
    TBareEcho echo;
    for (auto _ : state) {
        echo.Send(kPacket);
        benchmark::DoNotOptimize(echo.Receive());
    }
    // Yields the items_per_second counter from which TRatioReporter takes its rate.
    state.SetItemsProcessed(state.iterations());
}

void BM_StoreThreadRoundTrip(benchmark::State& state) {
    lorivan::platform::linux_::TPosixProcessLauncher launcher;
    TStoreThread client(launcher, StorePath());
    client.Start();
    TWaiter waiter;
    long sent = 0;
    client.Send(kPacket, waiter.Callback());  // starts the process outside the timing
    waiter.WaitFor(++sent);
    for (auto _ : state) {
        client.Send(kPacket, waiter.Callback());
        waiter.WaitFor(++sent);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BarePipeBatch(benchmark::State& state) {
    TBareEcho echo;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) echo.Send(kPacket);
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(echo.Receive());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_StoreThreadBatch(benchmark::State& state) {
    lorivan::platform::linux_::TPosixProcessLauncher launcher;
    TStoreThread client(launcher, StorePath());
    client.Start();
    TWaiter waiter;
    long sent = 0;
    client.Send(kPacket, waiter.Callback());
    waiter.WaitFor(++sent);
    for (auto _ : state) {
        // The callbacks of a batch all count into the same waiter, and the benchmark thread sleeps
        // until the last one is in.
        for (int i = 0; i < kBatch; ++i) client.Send(kPacket, waiter.Callback());
        sent += kBatch;
        waiter.WaitFor(sent);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Wall time is needed because the work happens in another process, and for the client on another
// thread; the CPU time of this thread would leave the waiting out.
BENCHMARK(BM_BarePipeRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreThreadRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BarePipeBatch)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreThreadBatch)->UseRealTime()->MinTime(1.0);

// Keeps each run's time per item, so that the ratios can be printed after the table.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The adjusted time is per iteration in the run's own unit, and the multiplier is
            // units per second: 5000 ns / 1e9 gives 0.000005 s.
            const double seconds = run.GetAdjustedRealTime() /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto items = run.counters.find("items_per_second");
            // The key is the bare function name, without suffixes such as the one for real time,
            // so main can look it up by a plain literal. A later run of the same function replaces
            // the earlier value.
            PerSecond[run.run_name.function_name] =
                items != run.counters.end() ? double(items->second) : 1.0 / seconds;
        }
    }
    std::map<std::string, double> PerSecond;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& r = reporter.PerSecond;
    const auto report = [&](const char* what, const char* bare, const char* client) {
        // A benchmark filter on the command line can leave one side out. Returning here also keeps
        // operator[] from inserting a rate of 0 and dividing by it.
        if (!r.count(bare) || !r.count(client)) return;
        // Dividing the rates bare by client equals dividing the times client by bare: 50,000
        // against 40,000 req/s is 20 us against 25 us, a ratio of 1.25.
        std::printf("%-22s bare pipe %9.0f req/s (%7.1f us), TStoreThread %9.0f req/s (%7.1f us), "
                    "TStoreThread/bare time ratio %.2f\n",
                    what, r[bare], 1e6 / r[bare], r[client], 1e6 / r[client], r[bare] / r[client]);
    };
    report("one at a time:", "BM_BarePipeRoundTrip", "BM_StoreThreadRoundTrip");
    // The bare batch writes all 256 frames before reading; the client keeps the store's
    // strict one-request-one-reply order, so this ratio shows what pipelining would buy.
    report("batches of 256:", "BM_BarePipeBatch", "BM_StoreThreadBatch");
    benchmark::Shutdown();
    return 0;
}
