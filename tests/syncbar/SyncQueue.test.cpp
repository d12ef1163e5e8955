// The main window's side of the sync status bar on fakes: packets from the runtime's UI
// thread cost one posted message however many arrive, the message shows the accumulated
// snapshot, bad packets post nothing, leaving the web page hides the bar, and a click opens
// the diagnostics.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

class SyncQueueTest : public MailerFormTest {
protected:
    TFakeSyncBar& Bar() {
        EXPECT_NE(Form().SyncBar(), nullptr);
        return *Form().SyncBar();
    }
    int SyncMessages() { return Form().CountPosted(WM_SYNC_CHANGED); }
};

TEST_F(SyncQueueTest, BarStartsHiddenAndIsTwentyEightPixelsAtNinetySixDpi) {
    StartWithMainBrowser();
    EXPECT_FALSE(Bar().Visible());
    EXPECT_EQ(Bar().Height(), 28);
    EXPECT_TRUE(Bar().Displays().empty());
}

TEST_F(SyncQueueTest, BarHeightFollowsTheMonitorsDpi) {
    for (const auto& [dpi, height] : std::vector<std::pair<int, int>>{{144, 42}, {120, 35}, {192, 56}}) {
        Toolkit.SetFormDpi(dpi);
        Window.reset();
        StoreSettings(kStartUrl);
        Create();
        EXPECT_EQ(Bar().Height(), height) << dpi;
    }
}

TEST_F(SyncQueueTest, ManyPacketsFromAnotherThreadCostOneMessage) {
    StartWithMainBrowser();
    const int before = SyncMessages();
    std::thread ui([this] {
        for (int i = 1; i <= 200; ++i)
            Window->QueueSyncState("SYNC_STATE/syncing/0/" + std::to_string(i) + "/0/0");
        Window->QueueSyncState("SYNC_META/0/2/0/75");
    });
    ui.join();
    EXPECT_EQ(SyncMessages(), before + 1);
    Form().DeliverPostedMessages();
    ASSERT_EQ(Bar().Displays().size(), 1u);
    EXPECT_TRUE(Bar().Visible());
    EXPECT_EQ(Bar().View().State, "Synchronizuji offline poštu…");
    EXPECT_EQ(Bar().View().Detail,
              "Zbývá stáhnout 200 položek    ·    Odhad dostupných položek 1 h 15 min    ·    Přílohy na vyžádání");
    EXPECT_EQ(Bar().View().Dot, 0x2F63BBu);

    // Once shown, the next packet posts again.
    Window->QueueSyncState("SYNC_STATE/ok/1/0/0/0");
    EXPECT_EQ(SyncMessages(), before + 2);
    Form().DeliverPostedMessages();
    EXPECT_EQ(Bar().View().State, "Připravuji offline poštu…");
    EXPECT_EQ(Bar().View().Time, "První synchronizace ještě není dokončená");
}

TEST_F(SyncQueueTest, PacketsThatDoNotParsePostNothing) {
    StartWithMainBrowser();
    Window->QueueSyncState("SYNC_STATE/ok/1/3/0/0");
    Form().DeliverPostedMessages();
    const int before = SyncMessages();
    for (const std::string& packet :
         {"SYNC_STATE/ok/1/0/0/" + std::string(121, '0'), std::string("SYNC_STATE/OK/1/0/0/0"),
          std::string("SYNC_STATE/ok/1/-1/0/0"), std::string("SYNC_STATE/ok/1/9007199254740992/0/0"),
          std::string("SYNC_META/0/1/1/5/6")})
        Window->QueueSyncState(packet);
    EXPECT_EQ(SyncMessages(), before);
    EXPECT_EQ(Bar().Displays().size(), 1u);
    EXPECT_EQ(Bar().View().State, "Část offline pošty chybí");
}

TEST_F(SyncQueueTest, EmptyPacketHidesTheBarOnlyWhenSomethingIsShown) {
    StartWithMainBrowser();
    const int before = SyncMessages();
    Window->QueueSyncState("");
    EXPECT_EQ(SyncMessages(), before);  // nothing pending: nothing to clear

    Window->QueueSyncState("SYNC_META/0/1/1");  // meta alone is something to clear
    Form().DeliverPostedMessages();
    EXPECT_FALSE(Bar().Visible());  // but not something to show
    Window->QueueSyncState("");
    EXPECT_EQ(SyncMessages(), before + 2);
    Form().DeliverPostedMessages();
    EXPECT_EQ(Bar().View(), platform::TSyncBarView{});

    // After the reset, a state packet alone shows no meta of the earlier one.
    Window->QueueSyncState("SYNC_STATE/ok/1/0/0/0");
    Form().DeliverPostedMessages();
    EXPECT_EQ(Bar().View().State, "Připravuji offline poštu…");
}

TEST_F(SyncQueueTest, LeavingTheWebPageHidesTheBar) {
    auto browser = StartWithMainBrowser();
    ASSERT_TRUE(browser);
    const auto id = browser->Identifier();
    Window->QueueSyncState("SYNC_STATE/ok/1/0/0/0");
    Form().DeliverPostedMessages();
    ASSERT_TRUE(Bar().Visible());

    // The web mail's mailbox page, under another query, keeps it.
    MainComponent().FireAddressChange(id, browser->Main(),
                                      "https://posta.example.cz/ps/plugin-email-klient-schranka?slozka=1");
    Settle();
    EXPECT_TRUE(Bar().Visible());

    // The local mail page is not the web mail page.
    MainComponent().FireAddressChange(id, browser->Main(),
                                      "https://posta.example.cz/ps/posta-offline/index.html");
    Settle();
    EXPECT_FALSE(Bar().Visible());

    // So is a new navigation of the main browser.
    Window->QueueSyncState("SYNC_STATE/offline/1/0/0/0");
    Settle();
    ASSERT_TRUE(Bar().Visible());
    MainComponent().FireBeforeBrowse(id, browser->Main(), {std::string(kStartUrl) + "posta/", "GET"});
    Settle();
    EXPECT_FALSE(Bar().Visible());
}

TEST_F(SyncQueueTest, ClosingWindowNoLongerDisplays) {
    StartWithMainBrowser();
    Window->QueueSyncState("SYNC_STATE/ok/1/0/0/0");
    EXPECT_FALSE(Window->OnCloseQuery());  // closing begins: the browsers are asked to close
    Form().DeliverPostedMessages();
    EXPECT_TRUE(Bar().Displays().empty());
}

TEST_F(SyncQueueTest, NothingIsPostedBeforeTheWindowHasATarget) {
    Create();  // no settings: no browsers, no notification target
    const int before = SyncMessages();
    Window->QueueSyncState("SYNC_STATE/ok/1/0/0/0");
    EXPECT_EQ(SyncMessages(), before);
}

// The hub hands the packets over as actions: only the main browser's are shown.
TEST_F(SyncQueueTest, PacketsArriveAsActionsOfTheMainBrowserOnly) {
    TMailerActionHandler handler;
    Plugins.CreateOffline = [&](TMailerActionHandler h) {
        handler = std::move(h);
        return std::make_unique<TStubOffline>();
    };
    auto browser = StartWithMainBrowser();
    ASSERT_TRUE(handler);
    const int before = SyncMessages();
    handler(browser->Identifier() + 100, "SYNC_STATE/error/1/0/0/0");  // a message window's page
    EXPECT_EQ(SyncMessages(), before);
    handler(browser->Identifier(), "SYNC_STATE/error/1/0/0/0");
    handler(browser->Identifier(), "SYNC_META/0/1/0");
    EXPECT_EQ(SyncMessages(), before + 1);
    Form().DeliverPostedMessages();
    EXPECT_EQ(Bar().View().State, "Synchronizace offline pošty se nezdařila");
    EXPECT_EQ(Bar().View().Detail, "Přílohy na vyžádání");
}

TEST_F(SyncQueueTest, ClickOpensTheDiagnostics) {
    int opened = 0;
    Plugins.OpenSyncDiagnostics = [&](TMailerForm& window) {
        EXPECT_EQ(&window, Window.get());
        ++opened;
    };
    StartWithMainBrowser();
    Bar().Click();
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace lorivan::main::testing
