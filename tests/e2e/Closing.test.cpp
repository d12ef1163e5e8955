// End to end: closing the client while the local mail works. An open editor's work copy is
// saved before anything closes; with two local message windows open the close box hides the
// main window until the second one closes; and the window opened and closed fifty times in a
// row while the local page syncs never brings the program down.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "main/Messages.h"
#include "tests/e2e/E2ERig.h"
#include "tests/e2e/PageSteps.h"

namespace lorivan::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kSubject = "Porada týmu – přesun na čtvrtek";
constexpr const char* kFirstWords = "Dobrý den, čtvrtek mi vyhovuje.";
constexpr const char* kLastWords = " Přinesu zápis z minula.";

std::string LocalPage(TClientRig& rig) { return rig.Server().Origin() + "/ps/posta-offline/index.html"; }

// Clicks (`clicks` times) the list row that `pick` (a function of the rows) gives. The list
// is drawn again as data updates arrive, so the row is found anew for every attempt.
bool ClickRow(TClientRig& rig, const std::string& pick, int clicks = 1) {
    const std::string mark = "(() => { document.querySelectorAll('[data-e2e=row]').forEach((r) => r.removeAttribute('data-e2e'));"
                             " const row = (" + pick + ")([...document.querySelectorAll('#list [tabindex]')]);"
                             " if (row) row.setAttribute('data-e2e', 'row'); return !!row; })()";
    return rig.PumpUntil([&] { return PageUntil(rig, mark, 5000) && rig.Click("[data-e2e=row]", clicks); }, 30000);
}

std::string RowWithSubject(const std::string& subject) {
    return "(rows) => rows.find((r) => r.textContent.includes(" + json(subject).dump() + "))";
}

std::string RowAt(int index) { return "(rows) => rows[" + std::to_string(index) + "]"; }

// What the window is waiting for, when a close does not complete.
std::string DescribeClosing(TClientRig& rig) {
    auto* online = rig.Window().Online();
    if (!online) return ", no session";
    auto& form = rig.Form();
    return ", documents " + std::to_string(online->DocumentCount()) + ", pending pop-ups " +
           std::to_string(online->PendingPopupCount()) + ", session run " + (online->SessionLive() ? "live" : "none") +
           ", local page " + std::to_string(online->LocalPage()) + ", details closed " +
           std::to_string(form.CountPosted(main::WM_DETAILS_CLOSED)) + ", browsers gone " +
           std::to_string(form.CountPosted(main::WM_BROWSERS_GONE)) + ", created " +
           std::to_string(form.CountPosted(main::WM_BROWSER_CREATED));
}

TEST(Closing, AnOpenEditorsWorkCopyIsSavedBeforeTheWindowCloses) {
    TClientRig rig({"--messages", "10"});
    rig.Server().Control("POST", "/mutate", {{"op", "add_message"}, {"account", "a1"}, {"folder", "f-inbox"},
                                             {"subject", kSubject}, {"text", "Můžeme poradu přesunout?"}});
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == LocalPage(rig); }, 30000)) << rig.MainUrl();
    ASSERT_TRUE(SyncUntilReady(rig, 120));
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#grid') && !document.querySelector('#grid').hidden", 30000));
    // A data update may move the rows under the pointer: the click is repeated until the
    // reading pane shows the message.
    const std::string shown = "!document.getElementById('reply').disabled && (document.getElementById('detail').textContent || '').includes(" +
                              json(kSubject).dump() + ")";
    ASSERT_TRUE(rig.PumpUntil([&] { return ClickRow(rig, RowWithSubject(kSubject)) && PageUntil(rig, shown, 8000); }, 60000));
    ASSERT_TRUE(rig.Click("#reply"));
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#compose[open]') && document.activeElement.id === 'richText'", 20000));
    // Typed as the editor receives input (the focused editable area, one input event each).
    for (const char* words : {kFirstWords, kLastWords})
        ASSERT_TRUE(rig.MustRun("return document.execCommand('insertText', false, " + json(words).dump() + ");").get<bool>());

    // The user closes the window right after typing: the page saves, then everything closes.
    const auto pageBefore = rig.MainUrl();
    rig.Form().Close();
    EXPECT_FALSE(rig.Form().Closed()) << "the window closed before the page was asked to save";
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.Form().Closed(); }, 30000)) << "the window did not close";
    EXPECT_TRUE(rig.Form().MessageBoxes().empty()) << rig.Form().MessageBoxes().front().Text;
    ASSERT_TRUE(rig.CloseWindow());

    // Started again on the same data, the work copy holds every word typed.
    rig.OpenWindow();
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == LocalPage(rig); }, 30000)) << rig.MainUrl();
    json copies;
    ASSERT_TRUE(rig.PumpUntil([&] {
        auto answer = rig.Run("return await window.lvLocal.store('workList', { account: 'a1' });", 10000);
        if (!answer || !answer->value("ok", false)) return false;
        copies = (*answer)["value"];
        return true;
    }, 30000));
    ASSERT_EQ(copies.size(), 1u) << copies.dump();
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#compose[open]')", 60000)) << "the work copy did not reopen the editor";
    const std::string text = rig.MustRun("return document.getElementById('richText').textContent;").get<std::string>();
    EXPECT_NE(text.find(std::string(kFirstWords) + kLastWords), std::string::npos) << text;
}

TEST(Closing, TwoLocalDetailWindowsHideTheMainWindowUntilTheSecondCloses) {
    TClientRig rig({"--messages", "10"});
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == LocalPage(rig); }, 30000)) << rig.MainUrl();
    ASSERT_TRUE(SyncUntilReady(rig, 120));
    ASSERT_TRUE(PageUntil(rig, "document.querySelector('#grid') && !document.querySelector('#grid').hidden", 30000));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ClickRow(rig, RowAt(i), 2));
        ASSERT_TRUE(rig.PumpUntil([&] { return rig.LocalDetails() == i + 1; }, 20000)) << "detail " << i;
    }
    const auto details = rig.DetailBrowsers();
    ASSERT_EQ(details.size(), 2u);
    rig.Form().Show();

    // The close box only hides the main window.
    rig.Form().PressCloseBox();
    rig.Pump(200);
    EXPECT_FALSE(rig.Form().Visible());
    EXPECT_FALSE(rig.Form().Closed());

    // The first message window closes: the program runs on, hidden.
    rig.EvalIn(details[0], "window.close()");
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.LocalDetails() == 1; }, 20000));
    rig.Pump(500);
    EXPECT_FALSE(rig.Form().Closed());
    EXPECT_FALSE(rig.Form().Visible());
    EXPECT_FALSE(rig.MainUrl().empty()) << "the main browser closed with the first message window";

    // The second closes: the local mail saves, then the program ends, never shown again.
    rig.EvalIn(details[1], "window.close()");
    bool shown = false;
    ASSERT_TRUE(rig.PumpUntil([&] {
        shown = shown || rig.Form().Visible();
        return rig.Form().Closed();
    }, 30000)) << "the window did not close after the last message window";
    EXPECT_FALSE(shown);
    EXPECT_TRUE(rig.Form().MessageBoxes().empty());
    EXPECT_EQ(rig.Form().CountPosted(main::WM_CLOSE_RESULT), 1) << "the page was not asked to save first";
}

TEST(Closing, FiftyOpenAndCloseCyclesWhileTheLocalPageSyncsNeverCrash) {
    TClientRig rig({"--messages", "20"});
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == LocalPage(rig); }, 30000)) << rig.MainUrl();
    ASSERT_TRUE(rig.CloseWindow());
    const auto start = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < 50; ++cycle) {
        rig.OpenWindow();
        // The close comes at different moments: before the browser exists, while the page
        // loads, and while a sync cycle it started runs.
        switch (cycle % 3) {
            case 0:
                break;
            case 1:
                rig.Pump(25 * (cycle % 7));
                break;
            default:
                ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == LocalPage(rig); }, 30000))
                    << "cycle " << cycle << ": " << rig.MainUrl();
                rig.Run("window.Vantorelle.offline.sync({ reason: 'manual' }); return true;", 5000);
                break;
        }
        rig.Form().Close();
        if (!rig.PumpUntil([&] { return rig.Form().Closed(); }, 30000)) {
            std::string boxes;
            for (const auto& box : rig.Form().MessageBoxes()) boxes += " [" + box.Text + "]";
            FAIL() << "cycle " << cycle << " did not close; page " << rig.MainUrl() << ", answers "
                   << rig.Form().CountPosted(main::WM_CLOSE_RESULT) << ", questions" << boxes << DescribeClosing(rig);
        }
        ASSERT_TRUE(rig.CloseWindow());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << "50 open and close cycles in " << seconds << " s\n";

    // The program is whole afterwards: a last window shows the local mail, which reaches
    // its store.
    rig.OpenWindow();
    ASSERT_TRUE(rig.PumpUntil([&] { return rig.MainUrl() == LocalPage(rig); }, 30000)) << rig.MainUrl();
    std::optional<json> stats;
    EXPECT_TRUE(rig.PumpUntil([&] {
        stats = rig.Run("return await window.lvLocal.store('stats');", 10000);
        return stats && stats->value("ok", false) && (*stats)["value"].value("ready", false);
    }, 60000)) << (stats ? stats->dump() : "no answer");
}

}  // namespace
}  // namespace lorivan::e2e
