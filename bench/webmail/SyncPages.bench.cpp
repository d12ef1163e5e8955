// Sync pages per second of the real lorivan-webmail process over a 100,000-message
// corpus, next to the rate of trivial requests (the offline session) measured in the same
// run, and the server's resident memory before and after.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "tests/webmail/WebmailProcess.h"

namespace {

using lorivan::webmail::test::TMailClient;
using lorivan::webmail::test::TReply;
using lorivan::webmail::test::TWebmailProcess;
using nlohmann::json;

// Returns the rest of the line as the kernel wrote it, blanks and unit included, ready for
// printing. The colon added to the key keeps it from matching a longer name that begins alike; "?"
// stands for a missing line or process.
std::string MemoryLine(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "?";
}

// Outlives the single benchmark runs, so the summary after them can compare their rates. A later
// run under the same name replaces the earlier figure.
struct TRates {
    std::map<std::string, double> PerSecond;
};

// Measures the loop's wall time itself, so the summary can put rates side by side.
class TRateMeter {
public:
    // The clock starts here, so the meter is declared after the setup and just before the loop.
    TRateMeter(benchmark::State& state, TRates& rates, std::string name)
        : FState(state), FRates(rates), FName(std::move(name)), FStart(std::chrono::steady_clock::now()) {}
    // Runs when the benchmark function returns, also after a break, when the iteration count is
    // final. 1000 pages in 4 seconds are stored as 250. The library's own counter divides by the
    // time it measured itself.
    ~TRateMeter() {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
        const double items = static_cast<double>(FState.iterations());
        FState.counters[FName] = benchmark::Counter(items, benchmark::Counter::kIsRate);
        if (seconds > 0) FRates.PerSecond[FName] = items / seconds;
    }

private:
    // Both references must outlive the meter: the state belongs to the running benchmark, the
    // rates to main.
    benchmark::State& FState;
    TRates& FRates;
    std::string FName;
    std::chrono::steady_clock::time_point FStart;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TWebmailProcess server({"--messages", "100000"});
    TMailClient client(server);
    client.KeepAlive(true);
    // Without a session the benchmarks would time refusals, so the run ends here instead.
    if (!client.Login() || client.Session().Status != 200) {
        std::cerr << "cannot log in to the server\n";
        return 1;
    }
    // Taken after login but before the first listing, as the figure to compare the later ones
    // with.
    const std::string rssStart = MemoryLine(server.Pid(), "VmRSS");
    json folders = json::array();
    const TReply info = client.Call("info", json::object());
    for (const json& a : info.Json["accounts"])
        if (a["id"] == "a1")
            for (const json& f : a["folders"]) folders.push_back(f["id"]);

    // The benchmark lambdas hold references to this and other locals of main. That works because
    // they run inside RunSpecifiedBenchmarks, before main returns.
    TRates rates;
    benchmark::RegisterBenchmark("baseline/offline_session", [&](benchmark::State& state) {
        TRateMeter meter(state, rates, "requests/s");
        for (auto _ : state) {
            TReply reply = client.Call("session", json::object(), false);
            if (reply.Status != 200) state.SkipWithError("session failed");
        }
    })->UseRealTime()->MinTime(2.0);

    // Kept outside the lambda so that it adds up over repeated runs of the benchmark.
    std::size_t fullListings = 0;
    benchmark::RegisterBenchmark("sync/page_of_100", [&](benchmark::State& state) {
        // Empty means "start a new listing": the first request carries no cursor, and neither does
        // the one after a final page.
        std::string cursor;
        std::size_t messages = 0;
        TRateMeter meter(state, rates, "pages/s");
        for (auto _ : state) {
            json body = {{"account_id", "a1"}, {"folder_ids", folders}, {"limit", 100}};
            if (!cursor.empty()) body["cursor"] = cursor;
            TReply reply = client.Call("sync", body);
            if (reply.Status != 200) {
                std::cerr << "sync: " << reply.Status << " " << reply.Body.substr(0, 200) << "\n";
                state.SkipWithError("sync failed");
                // Leaves before the reply's JSON is read as a page, which an error answer need not
                // contain.
                break;
            }
            messages += reply.Json["upserts"].size();
            // A final page empties the cursor, so the loop starts over and can go on for any
            // number of iterations. At 100 messages a page, 100,000 messages take 1000 pages, the
            // iteration count set below.
            cursor = reply.Json["has_more"].get<bool>() ? reply.Json["next_cursor"].get<std::string>() : std::string();
            if (cursor.empty()) ++fullListings;
        }
        state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    })->UseRealTime()->Iterations(1000);

    benchmark::RegisterBenchmark("content/body", [&](benchmark::State& state) {
        std::size_t index = 0;
        TRateMeter meter(state, rates, "bodies/s");
        for (auto _ : state) {
            TReply reply = client.Call("content", {{"account_id", "a1"}, {"message_id", "m" + std::to_string(index)},
                                                   {"body_revision", "b1"}});
            if (reply.Status != 200) state.SkipWithError("body failed");
            // 997 shares no factor with 100,000, so the walk reaches each message once before it
            // repeats, yet neighbours are not read in a row: 0, 997, 1994, up to 99700, then 697.
            index = (index + 997) % 100000;
        }
    })->UseRealTime()->MinTime(2.0);

    benchmark::RunSpecifiedBenchmarks();

    // A benchmark left out by a command line filter has no entry, and operator[] then yields 0.
    // The ratio below checks for that before it divides.
    const double baseline = rates.PerSecond["requests/s"];
    const double pages = rates.PerSecond["pages/s"];
    std::cout << "\nsubstitute server over 100,000 messages\n"
              << "  sync pages of 100 per second:    " << pages << "\n"
              << "  bodies per second:               " << rates.PerSecond["bodies/s"] << "\n"
              << "  trivial requests per second:     " << baseline << " (baseline, same run)\n"
              << "  ratio pages / trivial requests:  " << (baseline > 0 ? pages / baseline : 0) << "\n"
              << "  complete listings walked:        " << fullListings << "\n"
              << "  server resident memory at start: " << rssStart << "\n"
              << "  server resident memory after:    " << MemoryLine(server.Pid(), "VmRSS") << "\n"
              << "  server peak resident memory:     " << MemoryLine(server.Pid(), "VmHWM") << "\n";
    benchmark::Shutdown();
    return 0;
}
