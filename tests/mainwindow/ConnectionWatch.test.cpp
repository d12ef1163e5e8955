// The connection watch on the fakes: the watch script goes into every web mail page once per
// load, the offer of the local mail (its conditions, texts, hold-back and answer), the
// connectivity poll and the window's activation.
#include <gtest/gtest.h>

#include "tests/mainwindow/WatchTestKit.h"

namespace lorivan::main::testing {
namespace {

// Compared as exact text with the scripts the runtime ran. The optional calls make it do nothing
// on a page that has no such object or method.
const std::string kAppResume = "window.Vantorelle?.refreshMailbox?.({reason:\"app-resume\"})";

// ---- The watch script -------------------------------------------------------------------

TEST_F(WatchTest, TheWatchScriptGoesIntoEverySuccessfulWebLoadOfTheMainFrame) {
    // Starts with the offer of the local mail switched off: the watch script is injected
    // regardless of that option.
    auto main = Start(false);
    ASSERT_TRUE(main);
    // A lambda, so that each check counts the scripts afresh after another load.
    const auto injected = [&] { return ScriptsRun(main->Identifier(), WatchScript()); };
    EXPECT_EQ(injected(), 1);
    const auto scripts = Runtime.ExecutedScripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back().ScriptUrl, kWebMailbox) << "the frame's URL names the script";
    EXPECT_EQ(scripts.back().FrameId, main->Main()->Identifier());

    Show(*main, kWebMailbox);  // a reload is a new page with a watcher of its own
    EXPECT_EQ(injected(), 2);
    // Loads that are no successful web page get none.
    Show(*main, kWebMailbox, 404);
    // With the 404 above, these loads cover the ways to be no successful web mail page: a server
    // error, the local mail, and another host with a similar path. The count has to stay at 2.
    Show(*main, kWebMailbox, 503);
    Show(*main, kLocalMail);
    Show(*main, "https://elsewhere.example.org/ps/");
    EXPECT_EQ(injected(), 2);
}

TEST_F(WatchTest, TheWatchScriptRunsOncePerPageAndReportsWhatThePageNeeds) {
    // Checks the script's text without running it. The guard makes a second injection into the
    // same page return at once, while a reload starts with a new window object and so gets a
    // watcher again.
    const std::string& script = WatchScript();
    EXPECT_NE(script.find("if (window.__lvWatchConnection) return;"), std::string::npos);
    // The quoted words are a contract between page and host: NET_LOST and SYNC_AUTH, for example,
    // are action names the window reacts to, so a renamed word would silently cut the connection
    // between them.
    for (const char* word : {"\"SYNC_STATE\"", "\"NET_LOST\"", "\"SYNC_AUTH\"", "reason: \"periodic\"",
                             "\"vantorelle:offline-state\"", "\"lorivan-storage\"", "storagePaused",
                             "20000", "2500"})
        EXPECT_NE(script.find(word), std::string::npos) << word;
}

// ---- The offer ----------------------------------------------------------------------------

TEST_F(WatchTest, TheOfferAsksOnceWithItsTextsCaptionAndButtons) {
    auto main = Start(true);
    ASSERT_TRUE(main && Action);
    // The answer is queued first, since the question is shown and answered while Settle() delivers
    // the messages.
    Form().QueueAnswer(TMessageResult::mrNo);
    Action(main->Identifier(), "NET_LOST");
    Settle();
    ASSERT_EQ(Form().Questions().size(), 1u);
    const platform::TQuestionDialog& q = Form().Questions()[0].Question;
    EXPECT_EQ(q.Caption, "Lorivan – ztráta připojení");
    EXPECT_EQ(q.Text,
              "Spojení s poštovním serverem se přerušilo.\r\nChcete otevřít místní poštu? Po připojení se změny "
              "automaticky synchronizují.\r\n\r\nPřed přepnutím uložte případnou rozepsanou online zprávu.");
    EXPECT_EQ(q.YesCaption, "Otevřít místní poštu");
    EXPECT_EQ(q.NoCaption, "Zůstat online");
    EXPECT_EQ(q.DefaultButton, TMessageResult::mrNo);
    EXPECT_EQ(q.ButtonWidth, 163);
    // 163 for the button plus 5 for the gap gives the 168; a change to either value moves the Yes
    // button.
    EXPECT_EQ(q.ButtonWidth + q.ButtonGap, 168) << "Yes starts 168 px left of the middle";
    EXPECT_EQ(q.ButtonGap, 5) << "No starts 5 px right of it";
    EXPECT_TRUE(Form().MessageBoxes().empty()) << "the offer is no plain message box";
    // Declined: the web mail stays.
    EXPECT_EQ(main->LoadedUrls().back(), kStartUrl);
}

TEST_F(WatchTest, YesOpensTheLocalMailWithoutALogin) {
    auto main = Start(true);
    ASSERT_TRUE(main && Action);
    // Taken before the report, so that the check below proves exactly one new load. The login
    // staying idle shows that the local mail opens directly.
    const auto loads = main->LoadedUrls().size();
    Form().QueueAnswer(TMessageResult::mrYes);
    Action(main->Identifier(), "NET_LOST");
    Settle();
    ASSERT_EQ(main->LoadedUrls().size(), loads + 1);
    EXPECT_EQ(main->LoadedUrls().back(), kLocalMail);
    EXPECT_EQ(Window->Online()->Login().State(), TLoginState::lsIdle);
}

// Each row spoils one condition and keeps the others as the offer needs them, so a failing row
// points to the check that is missing.
struct TNoOffer {
    const char* Label;
    bool Option;
    bool LocalData;
    std::string Shown;
};

// GoogleTest finds this by its name and prints the label; without it a failing row would be shown
// as raw bytes.
void PrintTo(const TNoOffer& c, std::ostream* os) { *os << c.Label; }

class NoOfferTest : public WatchTest, public ::testing::WithParamInterface<TNoOffer> {};

TEST_P(NoOfferTest, AsksNothing) {
    const TNoOffer& c = GetParam();
    // Set before Start(), so the window has the row's state from its creation on.
    HasLocalData = c.LocalData;
    auto main = Start(c.Option, c.Shown);
    ASSERT_TRUE(main);
    // Posts the offer message directly instead of reporting NET_LOST, so the conditions are tested
    // where the message is handled, whatever led to it.
    Form().PostMessage(WM_OFFER_LOCAL);
    Settle();
    EXPECT_TRUE(Form().Questions().empty());
}

INSTANTIATE_TEST_SUITE_P(Conditions, NoOfferTest,
                         ::testing::Values(TNoOffer{"OptionOff", false, true, kWebMailbox},
                                           TNoOffer{"NoLocalData", true, false, kWebMailbox},
                                           TNoOffer{"LocalMailShown", true, true, kLocalMail}),
                         [](const auto& info) { return std::string(info.param.Label); });

TEST_F(WatchTest, ASecondLossWhileTheQuestionIsOpenAsksNothing) {
    auto main = Start(true);
    ASSERT_TRUE(main && Action);
    int nested = 0;
    Form().SetQuestionHandler([&](const platform::TQuestionDialog&) {
        // The page reports the loss again while the user reads the question.
        if (nested++ == 0) {
            Action(main->Identifier(), "NET_LOST");
            // Delivers the messages inside the handler, as the message loop of an open dialog
            // would; otherwise the second loss would be handled only after the question had
            // closed.
            Form().DeliverPostedMessages();
        }
        return TMessageResult::mrNo;
    });
    Action(main->Identifier(), "NET_LOST");
    Settle();
    EXPECT_EQ(Form().Questions().size(), 1u);
    EXPECT_EQ(nested, 1);
}

// If the question opens at 0 s, it closes at 4 s and the hold-back ends at 19 s. The second report
// comes at 18.999 s and is dropped, the third at 19 s asks again. Counted from the opening, the
// hold-back would end at 15 s and the second report would already ask.
TEST_F(WatchTest, TheQuestionIsHeldBackFor15SecondsAfterItClosed) {
    auto main = Start(true);
    ASSERT_TRUE(main && Action);
    Form().SetQuestionHandler([&](const platform::TQuestionDialog&) {
        Clock.AdvanceBy(4000);  // the user takes a while
        return TMessageResult::mrNo;
    });
    Action(main->Identifier(), "NET_LOST");
    Settle();
    ASSERT_EQ(Form().Questions().size(), 1u);
    Clock.AdvanceBy(14999);  // counted from the answer, not from the question
    Action(main->Identifier(), "NET_LOST");
    Settle();
    EXPECT_EQ(Form().Questions().size(), 1u);
    Clock.AdvanceBy(1);
    Action(main->Identifier(), "NET_LOST");
    Settle();
    EXPECT_EQ(Form().Questions().size(), 2u);
}

// The conditions have to be looked at again after the answer, because the page or the data can
// change while the user reads. The last row changes nothing and expects one load, which proves
// that the zeros above it come from the changes.
TEST_F(WatchTest, YesDoesNothingWhenTheLocalMailOpenedOrTheDataWentMeanwhile) {
    struct TCase {
        const char* Label;
        std::function<void(WatchTest&, TFakeBrowser&)> Meanwhile;
        std::size_t ExtraLoads;
    };
    const TCase cases[] = {
        {"LocalMailOpened", [](WatchTest& t, TFakeBrowser& b) { t.Show(b, kLocalMail); }, 0},
        {"DataRemoved", [](WatchTest& t, TFakeBrowser&) { t.HasLocalData = false; }, 0},
        {"NothingChanged", [](WatchTest&, TFakeBrowser&) {}, 1},
    };
    for (const auto& c : cases) {
        Window.reset();
        // The row that removes the data leaves this false, so it is restored for each round before
        // the window is built.
        HasLocalData = true;
        auto main = Start(true);
        ASSERT_TRUE(main && Action) << c.Label;
        Form().SetQuestionHandler([&](const platform::TQuestionDialog&) {
            c.Meanwhile(*this, *main);
            return TMessageResult::mrYes;
        });
        const auto loads = main->LoadedUrls().size();
        Action(main->Identifier(), "NET_LOST");
        Settle();
        EXPECT_EQ(Form().Questions().size(), 1u) << c.Label;
        EXPECT_EQ(main->LoadedUrls().size(), loads + c.ExtraLoads) << c.Label;
    }
}

// A second way to the offer: the failed load itself raises it, with no NET_LOST from a page, whose
// script may never have run.
TEST_F(WatchTest, ALostConnectionWhileTheWebMailLoadsOffersTheLocalMail) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    Form().QueueAnswer(TMessageResult::mrYes);
    main->Main()->SetUrl(kWebMailbox);
    MainComponent().FireLoadError(main->Identifier(), main->Main(), -106, "ERR_INTERNET_DISCONNECTED", kWebMailbox);
    Settle();
    ASSERT_EQ(Form().Questions().size(), 1u);
    EXPECT_EQ(main->LoadedUrls().back(), kLocalMail);
}

// ---- The connectivity poll and the window's activation ------------------------------------

TEST_F(WatchTest, TheCheckTimerReChecksTheBundlesWhenTheNetworkComesBack) {
    // Offline before the window is created, so the first tick finds a change from offline to
    // online. Only that change triggers a check of the bundles.
    System.SetConnected(false);
    Store(false);
    Create();
    Settle();
    const int queriesAtStart = System.ConnectivityQueries();
    System.SetConnected(true);
    Clock.AdvanceBy(1499);
    Settle();
    EXPECT_EQ(ShellChecks, 0);
    Clock.AdvanceBy(1);  // the first tick comes after 1.5 s
    Settle();
    EXPECT_EQ(ShellChecks, 1);
    EXPECT_GT(System.ConnectivityQueries(), queriesAtStart);
    // Still online: nothing to re-check; the interval is now 30 s.
    Clock.AdvanceBy(30000);
    Settle();
    EXPECT_EQ(ShellChecks, 1);
    System.SetConnected(false);
    Clock.AdvanceBy(30000);
    Settle();
    EXPECT_EQ(ShellChecks, 1);
    System.SetConnected(true);
    // One millisecond before the tick the network is already back, but nothing happens until the
    // poll looks at it.
    Clock.AdvanceBy(29999);
    Settle();
    EXPECT_EQ(ShellChecks, 1);
    Clock.AdvanceBy(1);
    Settle();
    EXPECT_EQ(ShellChecks, 2);
}

TEST_F(WatchTest, ActivationReChecksTheBundlesAndRefreshesOnlyTheLocalMail) {
    auto main = Start(false);
    ASSERT_TRUE(main);
    // Every activation checks the bundles, but the resume script depends on the page shown: none
    // for the web mail here, one after the switch to the local mail below.
    Form().Activate();
    Settle();
    EXPECT_EQ(ShellChecks, 1);
    EXPECT_EQ(ScriptsRun(main->Identifier(), kAppResume), 0) << "the web mail refreshes itself";
    Show(*main, kLocalMail);
    Form().Activate();
    Settle();
    EXPECT_EQ(ShellChecks, 2);
    EXPECT_EQ(ScriptsRun(main->Identifier(), kAppResume), 1);
}

TEST_F(WatchTest, ActivationBeforeTheBrowserExistsOnlyReChecksTheBundles) {
    Store(false);
    Create();  // the main browser is not created yet
    // Activation arrives before any Settle(), so there is no browser yet to take a script. It must
    // neither fail nor keep the refresh for later, which is why every script run afterwards is
    // examined.
    Form().Activate();
    Settle();
    EXPECT_EQ(ShellChecks, 1);
    for (const auto& script : Runtime.ExecutedScripts()) EXPECT_NE(script.Code, kAppResume);
}

TEST_F(WatchTest, TheHostAsksTheMainPageForASyncCycle) {
    auto main = Start(false, kLocalMail);
    ASSERT_TRUE(main);
    // The reason is placed in the script as given, so "manual" has to come out as
    // {reason:"manual"} in the main page's sync call.
    Window->SyncMainPage("manual");
    Settle();
    EXPECT_EQ(ScriptsRun(main->Identifier(), "window.Vantorelle?.offline?.sync?.({reason:\"manual\"})"), 1);
}

}  // namespace
}  // namespace lorivan::main::testing
