// Benchmark, run by hand (never by CTest):
//   LORIVAN_BIN_DIR=build/bin build/bin/e2e_offline_corpus_bench [messages]
// Time for the whole client (TMailerForm, offline hub, store process, real Chromium showing
// the local mail page) to make a corpus (default 10,000 messages of the main account, with
// bodies and attachments) available offline, from the first cycle to the store's "ready
// with nothing missing". Printed against the lower bound that the engine's own pacing
// allows for this corpus (pages of 100, at most 3 per cycle, 450 ms before the next cycle),
// with the page count taken from a plain pass over the endpoint in the same run, and
// against a plain content pass: every page, body and file of the corpus fetched straight
// from the endpoint, as many at once as the engine does, with no store and no Chromium.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Content requests in flight at once, as in the engine's download loop (the browser's
// per-host limit).
constexpr int kContentConcurrency = 6;

struct TContentPass {
    long long Ms = 0;
    int Pages = 0;
    int Bodies = 0;
    int Files = 0;
};

// Pages walked in order per account (each needs the previous cursor) while the bodies and
// files they name are fetched by kContentConcurrency clients of their own connections.
TContentPass PlainContentPass(lorivan::webmail::test::TWebmailProcess& server) {
    lorivan::webmail::test::TMailClient pager(server);
    if (!pager.Login()) throw std::runtime_error("the demo login was refused");
    pager.KeepAlive(true);
    pager.Session();
    std::vector<lorivan::webmail::test::TMailClient> clients(kContentConcurrency, pager);
    for (auto& client : clients) client.KeepAlive(true);

    std::mutex lock;
    std::condition_variable wake;
    std::deque<json> jobs;
    bool paged = false;
    std::atomic<int> failures{0}, bodies{0}, files{0};
    auto work = [&](lorivan::webmail::test::TMailClient& client) {
        for (;;) {
            json job;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return paged || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            const bool file = job.contains("attachment_id");
            const auto reply = client.Call("content", std::move(job));
            if (reply.Status != 200 || !reply.Completed) ++failures;
            ++(file ? files : bodies);
        }
    };
    auto add = [&](json job) {
        {
            std::lock_guard guard(lock);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    };

    TContentPass pass;
    const auto began = Clock::now();
    std::vector<std::thread> workers;
    for (auto& client : clients) workers.emplace_back(work, std::ref(client));
    try {
        const json info = pager.Call("info", json::object()).Json;
        for (const auto& account : info.at("accounts")) {
            json folders = json::array();
            for (const auto& f : account.at("folders")) folders.push_back(f.at("id"));
            std::string cursor;
            for (;;) {
                json body = {{"account_id", account.at("id")}, {"folder_ids", folders}, {"days", 0}, {"limit", 100}};
                if (!cursor.empty()) body["cursor"] = cursor;
                const json reply = pager.Call("sync", body).Json;
                ++pass.Pages;
                for (const auto& m : reply.value("upserts", json::array())) {
                    json item = {{"account_id", account.at("id")}, {"message_id", m.at("id")},
                                 {"body_revision", m.at("body_revision")}};
                    add(item);
                    for (const auto& a : m.value("attachments", json::array())) {
                        json fileItem = item;
                        fileItem["attachment_id"] = a.at("id");
                        add(std::move(fileItem));
                    }
                }
                if (!reply.value("has_more", false)) break;
                cursor = reply.at("next_cursor").get<std::string>();
            }
        }
    } catch (...) {
        {
            std::lock_guard guard(lock);
            jobs.clear();
            paged = true;
        }
        wake.notify_all();
        for (auto& worker : workers) worker.join();
        throw;
    }
    {
        std::lock_guard guard(lock);
        paged = true;
    }
    wake.notify_all();
    for (auto& worker : workers) worker.join();
    pass.Ms = MsSince(began);
    pass.Bodies = bodies;
    pass.Files = files;
    if (failures > 0) throw std::runtime_error(std::to_string(failures.load()) + " plain content requests failed");
    return pass;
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
        const TContentPass content = PlainContentPass(rig.Server());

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
        std::printf("plain content pass:        %lld ms (%d pages, %d bodies, %d files; %d at once, no store, no Chromium)\n",
                    content.Ms, content.Pages, content.Bodies, content.Files, kContentConcurrency);
        std::printf("ratio to pacing bound:     %.2f (target within 3)\n",
                    static_cast<double>(measured) / std::max(1LL, bound));
        std::printf("ratio to plain page pass:  %.2f\n", static_cast<double>(measured) / std::max(1LL, plainMs));
        std::printf("ratio to plain content pass: %.2f (target within 5)\n",
                    static_cast<double>(measured) / std::max(1LL, content.Ms));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "e2e_offline_corpus_bench: " << e.what() << "\n";
        return 1;
    }
}
