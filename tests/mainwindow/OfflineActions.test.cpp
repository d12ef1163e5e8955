// The page and store actions' table row by row: which row takes an action, that a failed
// condition does nothing and never falls through, and the window's effects of the rows.
#include <gtest/gtest.h>

#include "tests/mainwindow/WatchTestKit.h"

namespace lorivan::main::testing {
namespace {

// Tests DispatchOfflineAction in two ways. In the table, each TRowCase gives the facts, the asking
// browser and the action; Dispatch hands over effects that write strings to a journal, so a single
// comparison covers what was done and in which order. The window tests send the same action texts
// through the window's real wiring, via the kit's Action callback. They then read the outcome from
// the fakes: messages posted to the form, questions asked and scripts run in the main browser.
constexpr platform::BrowserId kMain = 7, kOther = 9;

struct TRowCase {
    const char* Label;
    TActionFacts Facts;
    platform::BrowserId Browser;
    std::string Action;
    // The row reported even when its condition failed; Effects is then empty.
    TOfflineRow Row;
    std::vector<std::string> Effects;  // what the row did, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the label when a case fails;
// without it the struct would be dumped as raw bytes.
void PrintTo(const TRowCase& c, std::ostream* os) { *os << c.Label; }

// Runs one case and returns the journal; the chosen row comes back through the reference. The
// lambdas hold the local journal by reference, so they are valid only while this function runs.
std::vector<std::string> Dispatch(const TRowCase& c, TOfflineRow& row) {
    std::vector<std::string> journal;
    TActionEffects effects;
    effects.QueueSyncState = [&](const std::string& packet) { journal.push_back("sync " + packet); };
    effects.PostToWindow = [&](uint32_t message, intptr_t wParam) {
        char text[40];
        // Message and parameter are both written in hex, so 0x0112 with 0x1E70 gives "post 0112
        // 1E70". The longest text is 5 + 8 + 1 + 16 characters plus the terminator, 31 in all,
        // which fits the 40.
        std::snprintf(text, sizeof text, "post %04X %lX", message, static_cast<long>(wParam));
        journal.push_back(text);
    };
    effects.StartSessionLogin = [&] { journal.push_back("login"); };
    effects.StoreAction = [&](platform::BrowserId id, const std::string& action) {
        journal.push_back("store " + std::to_string(id) + " " + action);
    };
    effects.SavePrepared = [&](const std::string& action) { journal.push_back("save " + action); };
    row = DispatchOfflineAction(c.Facts, c.Browser, c.Action, effects);
    return journal;
}

class OfflineActionRows : public ::testing::TestWithParam<TRowCase> {};

TEST_P(OfflineActionRows, TakeTheActionAndDoWhatTheirConditionAllows) {
    const TRowCase& c = GetParam();
    TOfflineRow row{};
    // This comparison must come first, because the call inside it fills the row that the next line
    // checks.
    EXPECT_EQ(Dispatch(c, row), c.Effects);
    EXPECT_EQ(row, c.Row);
}

// The three values are, in order: whether the window is closing, the main browser's id (0 when
// there is none) and whether the main browser shows the local page.
const TActionFacts kWeb{false, kMain, false};
const TActionFacts kLocal{false, kMain, true};
const TActionFacts kClosing{true, kMain, true};
const TActionFacts kNoMain{false, 0, false};
const std::string kState = "SYNC_STATE/ok/1/0/0/1766255000000";
const std::string kLongState = "SYNC_STATE/ok/1/0/0/" + std::string(121, '1');  // 141 characters

// A known action whose condition fails keeps its own row and has no effects, while an unknown one
// lands in orOther. Closing is decided before the action is looked at, hence orIgnored even for
// "lock". SyncStateWithoutAMainBrowser compares 0 with 0: equal ids are not enough when there is
// no main browser. The labels become part of the test names, so they must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, OfflineActionRows,
    ::testing::Values(
        TRowCase{"SyncStateFromMain", kWeb, kMain, kState, TOfflineRow::orSyncState, {"sync " + kState}},
        TRowCase{"SyncMetaFromMain", kLocal, kMain, "SYNC_META/a/b/c/d/e", TOfflineRow::orSyncState,
                 {"sync SYNC_META/a/b/c/d/e"}},
        // The status bar's parser judges the packet (its length, its words); the table
        // passes it as it came.
        TRowCase{"LongPacketGoesToTheParser", kWeb, kMain, kLongState, TOfflineRow::orSyncState,
                 {"sync " + kLongState}},
        TRowCase{"SyncStateFromAMessageWindow", kWeb, kOther, kState, TOfflineRow::orSyncState, {}},
        TRowCase{"SyncStateWithoutAMainBrowser", kNoMain, 0, kState, TOfflineRow::orSyncState, {}},
        TRowCase{"SyncStateWordAloneIsNoPacket", kWeb, kMain, "SYNC_STATE", TOfflineRow::orOther, {}},
        TRowCase{"DiagnosticsFromTheLocalPage", kLocal, kMain, "OPEN_DIAGNOSTICS", TOfflineRow::orOpenDiagnostics,
                 {"post 0112 1E70"}},
        TRowCase{"DiagnosticsFromTheWebPage", kWeb, kMain, "OPEN_DIAGNOSTICS", TOfflineRow::orOpenDiagnostics, {}},
        TRowCase{"DiagnosticsFromADetailWindow", kLocal, kOther, "OPEN_DIAGNOSTICS",
                 TOfflineRow::orOpenDiagnostics, {}},
        TRowCase{"SyncAuthFromMain", kWeb, kMain, "SYNC_AUTH", TOfflineRow::orSyncAuth, {"login"}},
        TRowCase{"SyncAuthFromAnotherBrowser", kWeb, kOther, "SYNC_AUTH", TOfflineRow::orSyncAuth, {}},
        TRowCase{"OnlineFromTheLocalPage", kLocal, kMain, "OPEN_ONLINE", TOfflineRow::orOpenOnline,
                 {"post 0112 1E60"}},
        TRowCase{"OnlineFromTheWebPage", kWeb, kMain, "OPEN_ONLINE", TOfflineRow::orOpenOnline, {}},
        TRowCase{"NetLostFromMain", kWeb, kMain, "NET_LOST", TOfflineRow::orNetLost, {"post 8009 0"}},
        TRowCase{"NetLostFromAnotherBrowser", kWeb, kOther, "NET_LOST", TOfflineRow::orNetLost, {}},
        TRowCase{"CloseOk", kLocal, kMain, "CLOSE_OK", TOfflineRow::orCloseResult, {"post 8007 1"}},
        TRowCase{"CloseFailed", kLocal, kMain, "CLOSE_FAILED", TOfflineRow::orCloseResult, {"post 8007 0"}},
        TRowCase{"CloseOkFromADetailWindow", kLocal, kOther, "CLOSE_OK", TOfflineRow::orCloseResult, {}},
        TRowCase{"PopupFromMain", kLocal, kMain, "popup/acc-1/msg_2", TOfflineRow::orPopup,
                 {"store 7 popup/acc-1/msg_2"}},
        TRowCase{"PopupFromADetailWindow", kLocal, kOther, "popup/acc-1/msg_2", TOfflineRow::orPopup, {}},
        TRowCase{"LockFromAnyBrowser", kWeb, kOther, "lock", TOfflineRow::orOther, {"store 9 lock"}},
        TRowCase{"RefreshFromAnyBrowser", kLocal, kOther, "refresh", TOfflineRow::orOther, {"store 9 refresh"}},
        TRowCase{"SavePreparedFiles", kLocal, kMain, "save/eyJmaWxlcyI6W119", TOfflineRow::orOther,
                 {"save save/eyJmaWxlcyI6W119"}},
        TRowCase{"CapitalisedWordsAreOtherActions", kLocal, kMain, "Lock", TOfflineRow::orOther, {}},
        TRowCase{"LowerCaseNetLostIsNotNetLost", kWeb, kMain, "net_lost", TOfflineRow::orOther, {}},
        TRowCase{"CloseOkWithATailIsNotCloseOk", kLocal, kMain, "CLOSE_OK/1", TOfflineRow::orOther, {}},
        TRowCase{"UnknownAction", kLocal, kMain, "disk", TOfflineRow::orOther, {}},
        TRowCase{"EmptyAction", kLocal, kMain, "", TOfflineRow::orOther, {}},
        TRowCase{"ClosingIgnoresState", kClosing, kMain, kState, TOfflineRow::orIgnored, {}},
        TRowCase{"ClosingIgnoresCloseOk", kClosing, kMain, "CLOSE_OK", TOfflineRow::orIgnored, {}},
        TRowCase{"ClosingIgnoresLock", kClosing, kMain, "lock", TOfflineRow::orIgnored, {}},
        TRowCase{"ClosingIgnoresSave", kClosing, kMain, "save/eyJmaWxlcyI6W119", TOfflineRow::orIgnored, {}}),
    [](const auto& info) { return std::string(info.param.Label); });

// ---- The rows' effects through the window -----------------------------------------------

using OfflineActionsWindow = WatchTest;

// Asks in three situations: from the web page, from another browser while the local page shows,
// and from the main browser on the local page. Only the last may post.
TEST_F(OfflineActionsWindow, MenuCommandsArePostedOnlyForTheLocalPage) {
    auto main = Start(false);
    ASSERT_TRUE(main && Action);
    Action(main->Identifier(), "OPEN_ONLINE");
    Action(main->Identifier(), "OPEN_DIAGNOSTICS");
    EXPECT_EQ(Form().CountPosted(WM_SYSCOMMAND), 0) << "the web mail page asked";

    Show(*main, kLocalMail);
    ASSERT_EQ(Window->Online()->LocalPage(), 1);
    // The main browser's id plus one stands for some browser that is not the main one.
    Action(main->Identifier() + 1, "OPEN_ONLINE");
    EXPECT_EQ(Form().CountPosted(WM_SYSCOMMAND), 0) << "another browser asked";
    Action(main->Identifier(), "OPEN_ONLINE");
    Action(main->Identifier(), "OPEN_DIAGNOSTICS");
    // The counts above were zero, so the history must hold just the last two requests, in the
    // order they were asked.
    std::vector<intptr_t> commands;
    for (const auto& posted : Form().PostedHistory())
        if (posted.Message == WM_SYSCOMMAND) commands.push_back(posted.WParam);
    EXPECT_EQ(commands, (std::vector<intptr_t>{0x1E60, 0x1E70}));
}

TEST_F(OfflineActionsWindow, CloseResultsArePostedAndAnUnaskedOneClosesNothing) {
    auto main = Start(false, kLocalMail);
    ASSERT_TRUE(main && Action);
    // The first result comes from the main browser and is posted; the second comes from another
    // one and is dropped, so the count stays at 1.
    Action(main->Identifier(), "CLOSE_OK");
    Action(main->Identifier() + 1, "CLOSE_FAILED");
    EXPECT_EQ(Form().CountPosted(WM_CLOSE_RESULT), 1);
    // Delivers the posted result. Without this the window would not have handled it yet, and the
    // checks below would prove nothing.
    Settle();
    EXPECT_FALSE(Form().Closed()) << "no save was asked for";
    EXPECT_TRUE(main->IsValid());
}

TEST_F(OfflineActionsWindow, NetLostFromAnotherBrowserAsksNothing) {
    auto main = Start(true);
    ASSERT_TRUE(main && Action);
    Action(main->Identifier() + 1, "NET_LOST");
    // Drains both queues, so a question that was merely waiting would show up here.
    Settle();
    EXPECT_EQ(Form().CountPosted(WM_OFFER_LOCAL), 0);
    EXPECT_TRUE(Form().Questions().empty());
    // The same action from the main browser does raise a question, which proves that the silence
    // above came from the sender's id and not from the set-up.
    Action(main->Identifier(), "NET_LOST");
    Settle();
    EXPECT_EQ(Form().Questions().size(), 1u);
}

// The request may come from any browser, but its script runs in the main one: "refresh" is sent
// with a different id and still raises the event in the main page. The script text is matched
// exactly, so a change to the page's event names or message format has to be made here too.
TEST_F(OfflineActionsWindow, LockAndRefreshStillReachTheMainPage) {
    auto main = Start(false, kLocalMail);
    ASSERT_TRUE(main && Action);
    Action(main->Identifier() + 1, "refresh");
    EXPECT_EQ(ScriptsRun(main->Identifier(), "window.dispatchEvent(new Event(\"lorivan-changed\"));"), 1);
    Action(main->Identifier(), "lock");
    EXPECT_EQ(ScriptsRun(main->Identifier(),
                         "window.VantorelleLorivanOffline?.onmessage?.({data:JSON.stringify({v:1,event:\"locked\"})});"),
              1);
}

}  // namespace
}  // namespace lorivan::main::testing
