// End to end with real Chromium, the real store process and the substitute web mail server:
// a connection cut while the web mail is shown leads to one offer of the local mail, which
// opens on Yes; a store process killed under the open local mail comes back, and the page
// synchronises again without being asked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "offline/PageRules.h"
#include "tests/e2e/E2ERig.h"

namespace lorivan::e2e {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pid of this process's child named LorivanStore; 0 when it has none.
pid_t StoreChild() {
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid …: the name may hold spaces, so split after the last ")".
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self && comm == "LorivanStore" && state != 'Z') return std::stoi(name);
    }
    return 0;
}

// The local mail page's sync state, or null when the page did not answer.
json PageState(TClientRig& rig) {
    auto answer = rig.Run("return await window.Vantorelle.offline.getState();", 10000);
    return answer && answer->value("ok", false) ? (*answer)["value"] : json();
}

TEST(ConnectionWatch, ACutConnectionOffersTheLocalMailOnceWithin15SecondsOfThePageNoticingAndYesOpensIt) {
    TClientRig rig({"--messages", "20"}, [](settings::TStartupSettings& s) {
        s.StartupMode = settings::TMailerStartupMode::msOnline;
        s.OfferOfflineOnDisconnect = true;
    });
    const std::string origin = rig.Server().Origin();
    const std::string local = origin + "/ps/posta-offline/index.html";
    const std::string lostState = "Offline pošta čeká na připojení";
    std::optional<Clock::time_point> noticed;  // when the status bar showed the lost connection
    std::size_t shownBeforeCut = SIZE_MAX;      // the bar's displays until the cut (the start may show it too)
    const auto notice = [&] {
        auto* bar = rig.Form().SyncBar();
        if (noticed || !bar || bar->Displays().size() <= shownBeforeCut) return;
        for (std::size_t i = shownBeforeCut; i < bar->Displays().size(); ++i)
            if (bar->Displays()[i].State == lostState) noticed = Clock::now();
    };
    std::vector<platform::TQuestionDialog> asked;
    rig.Form().SetQuestionHandler([&](const platform::TQuestionDialog& question) {
        notice();  // the bar's message may have come in the same turn
        asked.push_back(question);
        return platform::TMessageResult::mrYes;
    });

    // The web mail is shown, logged in, and its sync engine has completed a cycle into the
    // local copy (the status bar shows when).
    const auto shown = [&] {
        auto* bar = rig.Form().SyncBar();
        return offline::OfflinePageKind(origin, rig.MainUrl()) == offline::kKindWeb && rig.Hub() &&
               rig.Hub()->Available() && bar && !bar->View().ShortTime.empty();
    };
    ASSERT_TRUE(rig.PumpUntil(shown, 180000)) << rig.MainUrl();
    ASSERT_TRUE(asked.empty()) << "asked before the connection went";

    shownBeforeCut = rig.Form().SyncBar()->Displays().size();
    rig.Server().Control("POST", "/faults", {{"kind", "drop"}, {"target", "*"}, {"count", -1}});
    const auto cut = Clock::now();
    // The page finds out at its next sync attempt, at most 20 s after its last cycle (the
    // watcher's and the engine's schedules); from then on the offer must follow within 15 s.
    const auto offered = [&] {
        notice();
        return !asked.empty();
    };
    const bool offer = rig.PumpUntil([&] { return offered() || (noticed && Clock::now() - *noticed > 15s); }, 60000);
    ASSERT_TRUE(offer && !asked.empty()) << "no offer; the page " << (noticed ? "noticed the loss" : "never noticed");
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ measure ] offer " << ms(Clock::now() - cut) << " ms after the cut"
              << (noticed ? ", " + std::to_string(ms(Clock::now() - *noticed)) + " ms after the page showed the loss" : "")
              << "\n";
    ASSERT_TRUE(noticed) << "the status bar never showed the lost connection";
    EXPECT_LE(Clock::now() - *noticed, 15s);
    EXPECT_EQ(asked.front().Caption, "Lorivan – ztráta připojení");
    EXPECT_EQ(asked.front().YesCaption, "Otevřít místní poštu");
    EXPECT_EQ(asked.front().NoCaption, "Zůstat online");

    // Yes: the local mail opens and reads the local copy; the web mail asks no more.
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == local; }, 30000)) << rig.MainUrl();
    ASSERT_TRUE(rig.PumpUntil([&] {
        const json state = PageState(rig);
        return state.is_object() && state.value("enabled", false);
    }, 60000));
    rig.Pump(20000);  // a watcher left behind would report the loss again by now
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(rig.MainUrl(), local);
}

TEST(ConnectionWatch, AStoreKilledUnderTheLocalMailComesBackAndThePageSyncsAgain) {
    TClientRig rig({"--messages", "20"});
    const std::string local = rig.Server().Origin() + "/ps/posta-offline/index.html";
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == local; }, 30000)) << rig.MainUrl();
    json before;
    ASSERT_TRUE(rig.PumpUntil([&] {
        before = PageState(rig);
        return before.is_object() && before.value("status", "") == "ok" && before["lastSyncAt"].is_string();
    }, 120000)) << before.dump();

    const pid_t first = StoreChild();
    ASSERT_GT(first, 0) << "no LorivanStore child";
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto killed = Clock::now();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

    // The page's next store call fails: the store client answers it with "lock", and the
    // page, told so by the window, drops its profile (its handle died with the process).
    // It may already be reopening by the time it is looked at, so "locked" is not awaited.

    // By itself the page opens its profile again against a fresh store process, starts
    // afresh and synchronises without being asked.
    json after;
    ASSERT_TRUE(rig.PumpUntil([&] {
        after = PageState(rig);
        return after.is_object() && after.value("status", "") == "ok" && after["lastSyncAt"].is_string() &&
               after["lastSyncAt"] != before["lastSyncAt"];
    }, 120000)) << "before " << before.dump() << " after " << after.dump();
    std::cout << "[ measure ] synchronised again " << ms(Clock::now() - killed) << " ms after the kill\n";
    const pid_t second = StoreChild();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

}  // namespace
}  // namespace lorivan::e2e
