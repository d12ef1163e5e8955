// Benchmark, run by hand (never by CTest):
//   LORIVAN_BIN_DIR=build/bin build/bin/e2e_offline_corpus_bench [messages]
// Time for the whole client (TMailerForm, offline hub, store process, real Chromium showing
// the local mail page) to make a corpus (default 10,000 messages of the main account, with
// bodies and attachments) available offline, from the first cycle to the store's "ready
// with nothing missing". Printed against the lower bound that the engine's own pacing
// allows for this corpus (pages of 100, at most 3 per cycle, 450 ms before the next cycle),
// with the page count taken from a plain pass over the endpoint in the same run.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "tests/e2e/E2ERig.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Pages of 100 per account, straight from the endpoint (no store, no pacing, no bodies).
std::map<std::string, int> PlainPagePass(lorivan::webmail::test::TWebmailProcess& server, long long& ms) {
    lorivan::webmail::test::TMailClient client(server);
    if (!client.Login()) throw std::runtime_error("the demo login was refused");
    client.KeepAlive(true);
    const auto began = Clock::now();
    client.Session();
    const json info = client.Call("info", json::object()).Json;
    std::map<std::string, int> pages;
    for (const auto& account : info.at("accounts")) {
        json folders = json::array();
        for (const auto& f : account.at("folders")) folders.push_back(f.at("id"));
        std::string cursor;
        for (int& n = pages[account.at("id").get<std::string>()];;) {
            json body = {{"account_id", account.at("id")}, {"folder_ids", folders}, {"days", 0}, {"limit", 100}};
            if (!cursor.empty()) body["cursor"] = cursor;
            const json reply = client.Call("sync", body).Json;
            ++n;
            if (!reply.value("has_more", false)) break;
            cursor = reply.at("next_cursor").get<std::string>();
        }
    }
    ms = MsSince(began);
    return pages;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string messages = argc > 1 ? argv[1] : "10000";
    try {
        lorivan::e2e::TClientRig rig({"--messages", messages, "--large-attachment", "100000"});
        const std::string local = rig.Server().Origin() + "/ps/posta-offline/index.html";
        if (!rig.PumpUntil([&] { return rig.MainUrl() == local; }, 60000))
            throw std::runtime_error("the local mail page did not open");
        if (!rig.PumpUntil([&] { return rig.Run("await window.lvLocal.init; return 1;", 5000).has_value(); }, 60000))
            throw std::runtime_error("the sync script did not start");

        long long plainMs = 0;
        const auto pages = PlainPagePass(rig.Server(), plainMs);

        // Cycles as the local mail interface asks for them, until ready with nothing missing.
        const auto began = Clock::now();
        int calls = 0;
        json stats;
        for (;;) {
            auto answer = rig.Run(
                "await window.Vantorelle.offline.sync({ reason: 'manual' });"
                "return await window.lvLocal.store('stats');", 120000);
            ++calls;
            if (answer && answer->value("ok", false)) {
                stats = (*answer)["value"];
                if (stats.value("ready", false) && stats.value("missing", -1) == 0) break;
            }
            if (MsSince(began) > 30 * 60 * 1000) throw std::runtime_error("not ready within 30 minutes");
            rig.Pump(50);
        }
        const long long measured = MsSince(began);

        // The account with the most pages decides how many paced cycles are needed.
        int mostPages = 0, allPages = 0;
        for (auto& [account, n] : pages) mostPages = std::max(mostPages, n), allPages += n;
        const int pacedCycles = (mostPages + 2) / 3;
        const long long bound = static_cast<long long>(pacedCycles - 1) * 450;
        std::cout << json({{"messages", std::stoi(messages)}, {"pages", pages}, {"usedBytes", stats.value("usedBytes", 0)},
                           {"syncCalls", calls}}).dump() << "\n";
        std::printf("offline copy ready:        %lld ms (whole client, background login included)\n", measured);
        std::printf("pacing lower bound:        %lld ms (%d cycles of at most 3 pages, 450 ms between)\n", bound,
                    pacedCycles);
        std::printf("plain page pass:           %lld ms (%d pages; no store, no pacing, no bodies)\n", plainMs, allPages);
        std::printf("ratio to pacing bound:     %.2f\n", static_cast<double>(measured) / std::max(1LL, bound));
        std::printf("ratio to plain page pass:  %.2f\n", static_cast<double>(measured) / std::max(1LL, plainMs));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "e2e_offline_corpus_bench: " << e.what() << "\n";
        return 1;
    }
}
