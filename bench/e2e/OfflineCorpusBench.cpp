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
// Also printed: what one store call costs through the page channel once the copy is ready.
// With LORIVAN_BENCH_PROFILE=1 the page's store calls are timed by method and its server
// requests by step (sums over lanes that run at once), and a plain request from the page
// is timed with nothing else running: where the time goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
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
    // The store is started from its own folder: a relative bin folder would name it from the
    // wrong place and every store call would answer "locked".
    if (const char* bin = std::getenv("LORIVAN_BIN_DIR"); bin && *bin)
        ::setenv("LORIVAN_BIN_DIR", std::filesystem::absolute(bin).lexically_normal().c_str(), 1);
    try {
        lorivan::e2e::TClientRig rig({"--messages", messages, "--large-attachment", "100000"});
        const std::string local = rig.Server().Origin() + "/ps/posta-offline/index.html";
        if (!rig.PumpUntil([&] { return rig.MainUrl() == local; }, 60000))
            throw std::runtime_error("the local mail page did not open");
        if (!rig.PumpUntil([&] { return rig.Run("await window.lvLocal.init; return 1;", 5000).has_value(); }, 60000))
            throw std::runtime_error("the sync script did not start");

        // LORIVAN_BENCH_PROFILE=1: the page's store calls are timed by method (sent to
        // answered) and the engine's own request timings are summed by step.
        const bool profile = std::getenv("LORIVAN_BENCH_PROFILE") != nullptr;
        if (profile)
            rig.MustRun(R"JS(
              const port = window.VantorelleLorivanOffline;
              const sent = new Map(), calls = {}, steps = {};
              const add = (table, key, ms) => {
                const row = table[key] || (table[key] = { n: 0, ms: 0, max: 0 });
                row.n++; row.ms += ms; row.max = Math.max(row.max, ms);
              };
              const post = port.postMessage.bind(port);
              port.postMessage = (s) => {
                if (s.startsWith("SYNC_TIMING/")) {
                  const t = JSON.parse(s.slice(12));
                  add(steps, t.step, t.ms);
                } else {
                  // Read from the envelope's head only: parsing every body and file part
                  // again would load the page the profile measures.
                  const m = /^\{"v":1,"id":"([^"]+)","method":"([^"]+)"/.exec(s.slice(0, 160));
                  if (m) sent.set(m[1], [m[2], performance.now()]);
                }
                return post(s);
              };
              const receive = port.onmessage;
              port.onmessage = (event) => {
                const m = typeof event.data === "string" && /"id":"([^"]+)"/.exec(event.data.slice(0, 200));
                const s = m && sent.get(m[1]);
                if (s) { sent.delete(m[1]); add(calls, s[0], performance.now() - s[1]); }
                return receive.call(port, event);
              };
              window.__benchProfile = { calls, steps };
              return 1;)JS");

        long long plainMs = 0;
        const auto pages = PlainPagePass(rig.Server(), plainMs);
        const TContentPass content = PlainContentPass(rig.Server());

        // Cycles as the local mail interface asks for them, until ready with nothing missing.
        const auto began = Clock::now();
        int calls = 0;
        long long nextReport = 10000;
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
            // Progress on stderr, so that a stalled run shows what the page answers.
            if (MsSince(began) >= nextReport) {
                nextReport += 10000;
                std::cerr << MsSince(began) << " ms: " << (answer ? answer->dump() : std::string("no answer")) << "\n";
            }
            if (MsSince(began) > 30 * 60 * 1000) throw std::runtime_error("not ready within 30 minutes");
            rig.Pump(50);
        }
        const long long measured = MsSince(began);

        // What one store call costs through the page channel once the copy is ready: one at
        // a time (the round trip) and a hundred at once (the channel's throughput).
        const json channel = rig.MustRun(
            "const t0 = performance.now();"
            "for (let i = 0; i < 100; i++) await window.lvLocal.store('stats');"
            "const t1 = performance.now();"
            "await Promise.all(Array.from({ length: 100 }, () => window.lvLocal.store('stats')));"
            "const t2 = performance.now();"
            "return { serial: (t1 - t0) / 100, parallel: (t2 - t1) / 100 };", 120000);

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
        std::printf("store call through page:   %.2f ms one at a time, %.2f ms each of 100 at once\n",
                    channel.value("serial", 0.0), channel.value("parallel", 0.0));
        // A corpus of one paced cycle has no wait to compare against.
        if (bound > 0)
            std::printf("ratio to pacing bound:     %.2f (target within 3)\n",
                        static_cast<double>(measured) / static_cast<double>(bound));
        std::printf("ratio to plain page pass:  %.2f\n", static_cast<double>(measured) / std::max(1LL, plainMs));
        std::printf("ratio to plain content pass: %.2f (target within 5)\n",
                    static_cast<double>(measured) / std::max(1LL, content.Ms));
        if (profile) {
            // A server request from the page with nothing else running, one at a time and six
            // at once.
            const json fetches = rig.MustRun(R"JS(
              const one = async () => {
                const r = await fetch("/ps/ajax-email-klient-lorivan?akce=offline_session", {
                  method: "POST", credentials: "same-origin", cache: "no-store",
                  headers: { "X-Lorivan-Offline": "1", "Content-Type": "application/json" },
                  body: JSON.stringify({ v: 1 }) });
                await r.json();
              };
              performance.clearResourceTimings();
              performance.setResourceTimingBufferSize(1000);
              const t0 = performance.now();
              for (let i = 0; i < 60; i++) await one();
              const t1 = performance.now();
              for (let i = 0; i < 10; i++) await Promise.all([one(), one(), one(), one(), one(), one()]);
              const t2 = performance.now();
              const entries = performance.getEntriesByType("resource").filter((e) => e.name.includes("offline_session")).slice(-120);
              const avg = (f) => entries.reduce((a, e) => a + f(e), 0) / Math.max(1, entries.length);
              return { serial: (t1 - t0) / 60, six: (t2 - t1) / 10,
                stall: avg((e) => e.requestStart - e.startTime),
                wait: avg((e) => e.responseStart - e.requestStart), download: avg((e) => e.responseEnd - e.responseStart),
                proto: entries.length ? entries[0].nextHopProtocol : "" };)JS", 120000);
            std::printf("page fetch (session):      %.2f ms one at a time, %.2f ms per round of six "
                        "(%s; before sending %.2f, server %.2f, body %.2f ms)\n",
                        fetches.value("serial", 0.0), fetches.value("six", 0.0),
                        fetches.value("proto", std::string()).c_str(), fetches.value("stall", 0.0),
                        fetches.value("wait", 0.0), fetches.value("download", 0.0));
            const json tables = rig.MustRun("return window.__benchProfile;");
            for (const char* table : {"calls", "steps"})
                for (auto& [name, row] : tables.at(table).items())
                    std::printf("%-6s %-14s %7d  total %9.0f ms  mean %7.2f ms  max %7.0f ms\n", table, name.c_str(),
                                row.at("n").get<int>(), row.at("ms").get<double>(),
                                row.at("ms").get<double>() / std::max(1, row.at("n").get<int>()),
                                row.at("max").get<double>());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "e2e_offline_corpus_bench: " << e.what() << "\n";
        return 1;
    }
}
