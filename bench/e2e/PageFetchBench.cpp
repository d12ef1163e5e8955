// Benchmark, run by hand (never by CTest):
//   LORIVAN_BIN_DIR=build/bin build/bin/e2e_page_fetch_bench [requests]
// What one request to the sync endpoint costs from the local mail page of the whole client
// (TMailerForm, offline hub, store process, real Chromium, its copy ready), against the same
// requests from pages of the same origin in a second Chromium with the client's switches, in
// the same run: one with no DevTools domain enabled (the floor), one with Network alone, one
// with Fetch alone (the client's patterns: every navigation and the bundle files), and one
// with every domain the client enables (Page, Runtime, Network, a binding, Fetch, frame
// auto-attach) but nothing behind them that handles the events. All are measured in turn,
// a few rounds, and the best round of each is printed with its ratio to the floor. With
// LORIVAN_BENCH_PROFILE=1 the CPU time of every thread of both Chromiums and of this
// process is printed per request: where the time goes.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cdp/CdpConnection.h"
#include "platform/cdp/ChromiumProcess.h"
#include "tests/e2e/E2ERig.h"

using json = nlohmann::json;
namespace cdp = lorivan::platform::cdp;

namespace {

// The page's request loop: `N` one at a time, then N/6 rounds of six at once; the
// resource timings split one request into its wait before sending, the server's answer
// and the body.
std::string FetchLoop(int n) {
    return "const N = " + std::to_string(n) + ";" + R"JS(
      const one = async () => {
        const r = await fetch("/ps/ajax-email-klient-lorivan?akce=offline_session", {
          method: "POST", credentials: "same-origin", cache: "no-store",
          headers: { "X-Lorivan-Offline": "1", "Content-Type": "application/json" },
          body: JSON.stringify({ v: 1 }) });
        await r.json();
        if (r.status !== 200) throw new Error("status " + r.status);
      };
      for (let i = 0; i < 6; i++) await one();
      performance.clearResourceTimings();
      performance.setResourceTimingBufferSize(4 * N + 100);
      const t0 = performance.now();
      for (let i = 0; i < N; i++) await one();
      const t1 = performance.now();
      for (let i = 0; i < N / 6; i++) await Promise.all([one(), one(), one(), one(), one(), one()]);
      const t2 = performance.now();
      const entries = performance.getEntriesByType("resource").filter((e) => e.name.includes("offline_session"));
      const avg = (f) => entries.reduce((a, e) => a + f(e), 0) / Math.max(1, entries.length);
      return { serial: (t1 - t0) / N, six: (t2 - t1) / (N / 6),
        stall: avg((e) => e.requestStart - e.startTime),
        wait: avg((e) => e.responseStart - e.requestStart), body: avg((e) => e.responseEnd - e.responseStart),
        proto: entries.length ? entries[0].nextHopProtocol : "" };)JS";
}

// CPU ticks of every thread of the processes in a process group (or of one process),
// by "process kind / thread name".
using TThreadTimes = std::map<std::string, long>;

void AddThreadsOf(const std::string& pid, const std::string& kind, TThreadTimes& out) {
    const std::string base = "/proc/" + pid + "/task";
    DIR* tasks = ::opendir(base.c_str());
    if (!tasks) return;
    while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream in(base + "/" + task->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::stringstream rest(line.substr(close + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15) ticks += std::atol(field.c_str());
        out[kind + " / " + line.substr(open + 1, close - open - 1)] += ticks;
    }
    ::closedir(tasks);
}

std::string ProcessKind(const std::string& pid, const std::string& label) {
    // Chromium rewrites its command line into one text, arguments joined by spaces.
    std::ifstream in("/proc/" + pid + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), kind;
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (const auto at = line.find(" --type="); at != std::string::npos) {
        kind = line.substr(at + 8, line.find(' ', at + 8) - at - 8);
        if (const auto sub = line.find(" --utility-sub-type="); sub != std::string::npos)
            kind = line.substr(sub + 20, line.find(' ', sub + 20) - sub - 20);
    }
    if (kind.empty()) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, kind);
    }
    return label + " " + kind;
}

// The process group of the Chromium whose command line names `folder` (its profile) and
// that is not `other`'s group; 0 when none.
pid_t ChromiumGroupOf(const std::string& folder, pid_t other) {
    pid_t found = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || ::getpgid(pid) == other) continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::string arg;
        while (std::getline(in, arg, '\0'))
            if (arg.rfind("--user-data-dir=" + folder, 0) == 0) found = ::getpgid(pid);
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

TThreadTimes ThreadTimes(pid_t group, const std::string& label) {
    TThreadTimes out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || ::getpgid(pid) != group) continue;
        AddThreadsOf(entry->d_name, ProcessKind(entry->d_name, label), out);
    }
    ::closedir(proc);
    return out;
}

// The DevTools domains a page of the second Chromium gets.
struct TDomains {
    bool Network = false;
    bool Fetch = false;
    bool Others = false;  // Page, Runtime, the binding and frame auto-attach
};

// A second Chromium with the client's switches, driven over its own pipe; each page is a
// fresh target with the chosen domains.
class TBareChromium : public cdp::ICdpEvents {
public:
    TBareChromium(const lorivan::webmail::test::TWebmailProcess& server, const std::string& profile) {
        std::vector<std::string> args = {
            "--remote-debugging-pipe", "--user-data-dir=" + profile, "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-quic", "--disable-default-apps", "--disable-breakpad",
            "--password-store=basic", "--disable-popup-blocking", "--disable-background-timer-throttling",
            "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows", "--site-per-process",
            "--disable-features=Translate,MediaRouter,OptimizationHints,DownloadBubble,DownloadBubbleV2",
            "--headless", "--disable-gpu",
            "--ignore-certificate-errors-spki-list=" + server.Ready().at("spki").get<std::string>(),
            "--host-resolver-rules=" + server.Ready().at("host_resolver_rules").get<std::string>() +
                ",MAP * ~NOTFOUND"};
        if (::geteuid() == 0) args.insert(args.end(), {"--no-sandbox", "--test-type"});
        args.push_back("about:blank");
        int writeFd = -1, readFd = -1;
        std::string error;
        if (!FProcess.Start(cdp::FindChromiumBinary(""), args, {}, profile + ".log", writeFd, readFd, error))
            throw std::runtime_error("the second Chromium did not start: " + error);
        FConnection = std::make_unique<cdp::TCdpConnection>(writeFd, readFd, *this);
        Call("Browser.getVersion", json::object());
    }
    ~TBareChromium() override {
        FConnection->Close("done");
        FProcess.Stop(2000);
    }

    json Call(const std::string& method, const json& params, const std::string& session = {}) {
        std::string error;
        json result = FConnection->Call(method, params, session, 60000, &error);
        if (!error.empty()) throw std::runtime_error(method + ": " + error);
        return result;
    }

    void SetCookie(const std::string& cookie, const std::string& origin) {
        const auto eq = cookie.find('=');
        Call("Storage.setCookies",
             {{"cookies", json::array({{{"name", cookie.substr(0, eq)}, {"value", cookie.substr(eq + 1)},
                                        {"url", origin + "/"}}})}});
    }

    // Runs the loop in a fresh page of `origin` with the chosen domains.
    json Measure(const std::string& origin, const TDomains& domains, int n) {
        const std::string target = Call("Target.createTarget", {{"url", "about:blank"}}).value("targetId", "");
        const std::string session =
            Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).value("sessionId", "");
        if (domains.Others) {
            Call("Page.enable", json::object(), session);
            Call("Runtime.enable", json::object(), session);
            Call("Runtime.addBinding", {{"name", "__benchBinding"}}, session);
            Call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true},
                                          {"filter", json::array({{{"type", "iframe"}}})}},
                 session);
        }
        if (domains.Network) Call("Network.enable", json::object(), session);
        if (domains.Fetch) {
            json patterns = json::array();
            patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
            for (const char* file : {"index.html", "mail.js", "mail.css", "sync.js"})
                for (const char* stage : {"Request", "Response"})
                    patterns.push_back({{"urlPattern", origin + "/ps/posta-offline/" + file}, {"requestStage", stage}});
            Call("Fetch.enable", {{"patterns", patterns}}, session);
        }
        Call("Page.navigate", {{"url", origin + "/ps/index.php"}}, session);
        for (int i = 0; i < 200; ++i) {
            const json state = Call("Runtime.evaluate",
                                    {{"expression", "location.pathname + ' ' + document.readyState"},
                                     {"returnByValue", true}},
                                    session);
            if (state["result"].value("value", "") == "/ps/index.php complete") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const json reply = Call("Runtime.evaluate",
                                {{"expression", "(async () => {" + FetchLoop(n) + "})()"},
                                 {"awaitPromise", true}, {"returnByValue", true}},
                                session);
        Call("Target.closeTarget", {{"targetId", target}});
        if (reply.contains("exceptionDetails")) throw std::runtime_error("page loop failed: " + reply.dump());
        return reply["result"].value("value", json::object());
    }

    pid_t Pid() const { return FProcess.Pid(); }

    void OnCdpEvent(const std::string& method, const json& params, const std::string& session) override {
        // Navigations pause at the request stage (as the client's do); they go on at once.
        if (method == "Fetch.requestPaused")
            FConnection->Send("Fetch.continueRequest", {{"requestId", params.value("requestId", "")}}, session);
        if (method == "Target.attachedToTarget" && params.value("waitingForDebugger", false))
            FConnection->Send("Runtime.runIfWaitingForDebugger", json::object(), params.value("sessionId", ""));
    }
    void OnCdpClosed(const std::string&) override {}

private:
    cdp::TChromiumProcess FProcess;
    std::unique_ptr<cdp::TCdpConnection> FConnection;
};

struct TRow {
    std::string Name;
    json Best;  // the round with the lowest time one at a time
    TThreadTimes Cpu;
    int Requests = 0;
};

void Keep(TRow& row, const json& result) {
    if (row.Best.is_null() || result.value("serial", 1e9) < row.Best.value("serial", 1e9)) row.Best = result;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(12, std::atoi(argv[1])) : 300;
    const int rounds = 3;
    const bool profile = std::getenv("LORIVAN_BENCH_PROFILE") != nullptr;
    if (const char* bin = std::getenv("LORIVAN_BIN_DIR"); bin && *bin)
        ::setenv("LORIVAN_BIN_DIR", std::filesystem::absolute(bin).lexically_normal().c_str(), 1);
    try {
        lorivan::e2e::TClientRig rig({"--messages", "60"});
        const std::string origin = rig.Server().Origin();
        const std::string local = origin + "/ps/posta-offline/index.html";
        if (!rig.PumpUntil([&] { return rig.MainUrl() == local; }, 60000))
            throw std::runtime_error("the local mail page did not open");
        if (!rig.PumpUntil([&] { return rig.Run("await window.lvLocal.init; return 1;", 5000).has_value(); }, 60000))
            throw std::runtime_error("the sync script did not start");
        // The copy ready first, so that the engine's own requests do not run alongside.
        bool ready = false;
        for (int i = 0; i < 60 && !ready; ++i) {
            auto answer = rig.Run("await window.Vantorelle.offline.sync({ reason: 'manual' });"
                                  "return await window.lvLocal.store('stats');",
                                  120000);
            const json stats = answer && answer->value("ok", false) ? (*answer)["value"] : json::object();
            ready = stats.is_object() && stats.value("ready", false) && stats.value("missing", -1) == 0;
            rig.Pump(50);
        }
        if (!ready) throw std::runtime_error("the copy did not become ready");

        lorivan::webmail::test::TMailClient login(rig.Server());
        if (!login.Login()) throw std::runtime_error("the demo login was refused");
        const std::string profileFolder = rig.Home() + "/bare-chromium";
        TBareChromium bare(rig.Server(), profileFolder);
        bare.SetCookie(login.Cookie, origin);

        struct TBareRow {
            TRow Row;
            TDomains Domains;
        };
        std::vector<TBareRow> bareRows = {{{"no domains (floor)"}, {}},
                                          {{"Network alone"}, {true, false, false}},
                                          {{"Fetch alone"}, {false, true, false}},
                                          {{"the client's domains"}, {true, true, true}}};
        TRow client{"the client's local mail page"};
        const std::string loop = FetchLoop(requests);
        const pid_t clientChromium = ChromiumGroupOf(rig.Home(), bare.Pid());
        auto sample = [&] {
            TThreadTimes all = ThreadTimes(bare.Pid(), "second Chromium");
            for (auto& [k, v] : ThreadTimes(clientChromium, "client's Chromium")) all[k] += v;
            for (auto& [k, v] : ThreadTimes(static_cast<pid_t>(::getpgrp()), "host")) all[k] += v;
            return all;
        };
        auto measure = [&](TRow& row, const std::function<json()>& run) {
            TThreadTimes before;
            if (profile) before = sample();
            Keep(row, run());
            row.Requests += 2 * requests;
            if (profile)
                for (auto& [k, v] : sample()) row.Cpu[k] += v - before[k];
        };
        for (int round = 0; round < rounds; ++round) {
            measure(client, [&] { return rig.MustRun(loop, 300000); });
            for (auto& bareRow : bareRows)
                measure(bareRow.Row, [&] { return bare.Measure(origin, bareRow.Domains, requests); });
        }
        // What the threads spend with no request running (timers, painting, polling), per
        // second: the part of the figures below that is not the requests' own.
        TThreadTimes idle;
        if (profile) {
            const TThreadTimes before = sample();
            rig.Pump(3000);
            for (auto& [k, v] : sample()) idle[k] = v - (before.count(k) ? before.at(k) : 0);
        }

        std::vector<const TRow*> rows;
        for (const auto& bareRow : bareRows) rows.push_back(&bareRow.Row);
        rows.push_back(&client);
        const TRow& floor = bareRows.front().Row;
        const double base = std::max(0.01, floor.Best.value("serial", 0.0));
        const double baseSix = std::max(0.01, floor.Best.value("six", 0.0));
        std::printf("page fetch, best of %d rounds of %d one at a time and %d rounds of six:\n", rounds, requests,
                    requests / 6);
        for (const TRow* row : rows) {
            const json& r = row->Best;
            std::printf("  %-28s %6.2f ms one at a time (ratio %.2f), %6.2f ms per six (ratio %.2f); "
                        "before sending %.2f, server %.2f, body %.2f ms (%s)\n",
                        row->Name.c_str(), r.value("serial", 0.0), r.value("serial", 0.0) / base,
                        r.value("six", 0.0), r.value("six", 0.0) / baseSix, r.value("stall", 0.0),
                        r.value("wait", 0.0), r.value("body", 0.0), r.value("proto", std::string()).c_str());
        }
        if (profile) {
            const double tickMs = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
            std::printf("CPU per second with no request running (threads above 10 ms):\n");
            int busyIdle = 0;
            for (auto& [name, ticks] : idle)
                if (ticks * tickMs >= 30) ++busyIdle, std::printf("  %6.1f ms  %s\n", ticks * tickMs / 3, name.c_str());
            if (busyIdle == 0) std::printf("  none\n");
            for (const TRow* row : rows) {
                std::printf("CPU per request, %s:\n", row->Name.c_str());
                std::vector<std::pair<long, std::string>> busy;
                for (auto& [name, ticks] : row->Cpu)
                    if (ticks * tickMs >= 0.02 * row->Requests) busy.emplace_back(ticks, name);
                std::sort(busy.rbegin(), busy.rend());
                for (auto& [ticks, name] : busy)
                    std::printf("  %6.3f ms  %s\n", ticks * tickMs / row->Requests, name.c_str());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "e2e_page_fetch_bench: " << e.what() << "\n";
        return 1;
    }
}
