// The closing protocol of the main window on the fakes, row by row: the save request to the
// local mail page and its 10-second question, the order secondary browsers → main browser →
// window, the hidden main window while local message windows are open, and a teardown in
// which no runtime event reaches a window that is going.
#include <gtest/gtest.h>

#include "main/Closing.h"
#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

// Start() puts one of these two addresses into the main frame by hand, and the close path depends
// on which: with this one a close sends the page a save request, with kMailboxUrl it does not.
// OpenLocalDetail() builds its pop-up targets by appending "#detail/a1/" and the message id to it.
const std::string kLocalMail = "https://posta.example.cz/ps/posta-offline/index.html";
const std::string kMailboxUrl = "https://posta.example.cz/ps/plugin-email-klient-schranka.php";

// Reports itself available and gives one folder as both the data folder and its default, so the
// window works inside the test's own temporary folder. Folder has to be filled in before the hub
// is handed over.
struct TClosingHub final : TServesNothing {
    std::string Folder;
    void SetAccount(const settings::TStartupSettings&) override {}
    std::string DataFolder() override { return Folder; }
    std::string DefaultDataFolder() override { return Folder; }
    bool Available() override { return true; }
};

// SetUp() only installs hooks; the window is built later by Start() or Create(), so a test can
// still change settings or the runtime first. Building the window's hub hands the fixture the
// window's action handler, and through it the tests speak as the local mail page or a message
// window would.
class ClosingTest : public MailerFormTest {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-closing-XXXXXX").string();
        // mkdtemp() replaces the six X's in place, so the real folder name can be taken from
        // `pattern` only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        Folder = pattern;
        Plugins.CreateOffline = [this](TMailerActionHandler handler) -> std::unique_ptr<IMailerOffline> {
            // Keeps the handler so that PageAnswers() and OpenLocalDetail() can call it later. In
            // tests that loop over several windows, each newly built hub replaces the handler of
            // the window before.
            Action = std::move(handler);
            auto hub = std::make_unique<TClosingHub>();
            hub->Folder = Folder;
            return hub;
        };
        // Counts the calls instead of storing anything, which lets the tests tell one save from
        // two.
        Plugins.SavePlacement = [this](platform::IMainForm&) { ++PlacementSaves; };
    }
    void TearDown() override {
        // The window's hub was given this folder, so the window goes first and the folder after
        // it.
        Window.reset();
        std::filesystem::remove_all(Folder);
    }

    // The window with the main browser showing the local mail (or the web mail).
    std::shared_ptr<TFakeBrowser> Start(bool local) {
        // The settings must be complete before Create(): the defaults are stored, read back, given
        // the wanted start mode and saved again.
        StoreSettings(kStartUrl);
        settings::TStartupSettings s = settings::LoadStartupSettings(Registry, Locales.Path());
        s.StartupMode = local ? settings::TMailerStartupMode::msOffline : settings::TMailerStartupMode::msOnline;
        s.Save(Registry, Locales.Path());
        // Taken before the window exists. Runtime can still hold scripts of an earlier window in a
        // looping test, and SaveRequests() must not count those.
        ScriptsBefore = Runtime.ExecutedScripts().size();
        Create();
        Form().Show();
        Settle();
        auto main = MainComponent().OwnBrowser();
        if (!main) return nullptr;
        // The page is decided here and not by the start mode: the address is set and a load end
        // with status 200 is fired by hand. The Settle() after it lets the window work off
        // whatever the load set going.
        main->Main()->SetUrl(local ? kLocalMail : kMailboxUrl);
        MainComponent().FireLoadEnd(main->Identifier(), main->Main(), 200);
        Settle();
        return main;
    }

    // A local message window the page opened through the store's "popup/" answer.
    std::shared_ptr<TFakeBrowser> OpenLocalDetail(const std::shared_ptr<TFakeBrowser>& main, const std::string& id) {
        // The announcement comes before the pop-up request, and both carry the same id: for "m-1"
        // the handler gets "popup/a1/m-1" and the request then targets "#detail/a1/m-1" of the
        // local mail.
        Action(main->Identifier(), "popup/a1/" + id);
        Settle();
        platform::TPopupRequest request;
        // Counts up from 1, so two message windows opened in one test have different pop-up ids.
        request.PopupId = ++NextPopup;
        request.TargetUrl = kLocalMail + "#detail/a1/" + id;
        request.UserGesture = true;
        request.Disposition = platform::TWindowDisposition::wdNewPopup;
        if (!MainComponent().OpenPopup(main->Identifier(), main->Main(), request)) return nullptr;
        Settle();
        // Relies on the component listing its newest browser last, which is why Settle() has to
        // finish the creation first.
        return MainComponent().Browsers().back();
    }

    // Save requests since the window was started.
    int SaveRequests() const {
        int count = 0;
        const auto scripts = Runtime.ExecutedScripts();
        // Looks only at scripts added since Start(). With ScriptsBefore at 3 and five scripts in
        // the list, entries 3 and 4 are compared, and only an exact match with the save script
        // counts.
        for (std::size_t i = ScriptsBefore; i < scripts.size(); ++i)
            if (scripts[i].Code == kSaveBeforeCloseScript) ++count;
        return count;
    }
    // The page's answer, as the hub hands it to the window (from the main browser unless
    // another one is named).
    void PageAnswers(bool saved, platform::BrowserId from = 0) {
        // Calling an empty handler would throw. The assertion leaves this helper only; the calling
        // test is marked as failed but runs on.
        ASSERT_TRUE(Action);
        // An id of 0 stands for "not named" and selects the main browser, which must still exist
        // then because it is dereferenced here.
        Action(from ? from : MainComponent().OwnBrowser()->Identifier(), saved ? "CLOSE_OK" : "CLOSE_FAILED");
        Settle();
    }
    // For tests that need only the outcome. Those that check the state between the request and the
    // posted work call Form().Close() and Settle() separately.
    void CloseAndSettle() {
        Form().Close();
        Settle();
    }
    // Null until a box has been shown, so the tests assert on it before they read its fields.
    const TShownMessageBox* LastBox() const {
        return Toolkit.Form()->MessageBoxes().empty() ? nullptr : &Toolkit.Form()->MessageBoxes().back();
    }

    std::string Folder;
    TMailerActionHandler Action;
    int NextPopup = 0;
    int PlacementSaves = 0;
    std::size_t ScriptsBefore = 0;
};

// Close() only starts the work: the window is still open right after it, and the browsers go while
// Settle() runs. Their end is announced by one posted WM_BROWSERS_GONE, after which the window
// closes.
TEST_F(ClosingTest, WebMailClosesWithoutASaveRequestMainBrowserLastThenTheWindow) {
    auto main = Start(false);
    ASSERT_TRUE(main);
    Form().Close();
    EXPECT_FALSE(Form().Closed()) << "the window waits for its browsers";
    Settle();
    EXPECT_EQ(SaveRequests(), 0);
    EXPECT_EQ(MainComponent().CloseAllCount(), 1);
    EXPECT_FALSE(main->IsValid());
    EXPECT_EQ(Form().HostsDestroyed(), 1) << "the main browser's host goes with it";
    EXPECT_TRUE(Form().Closed());
    EXPECT_EQ(Form().CountPosted(WM_BROWSERS_GONE), 1);
    EXPECT_TRUE(Form().MessageBoxes().empty());
}

TEST_F(ClosingTest, LocalMailIsAskedToSaveOnceAndClosesOnItsConfirmation) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    Form().Close();
    Settle();
    ASSERT_EQ(SaveRequests(), 1);
    const auto scripts = Runtime.ExecutedScripts();
    // The request has to reach the main frame of the main browser, since that is where the local
    // mail runs.
    EXPECT_EQ(scripts.back().Browser, main->Identifier());
    EXPECT_EQ(scripts.back().FrameId, main->Main()->Identifier());
    EXPECT_FALSE(Form().Closed());
    EXPECT_TRUE(main->IsValid()) << "nothing closes while the page saves";
    // A second request while the page saves is refused without a word.
    CloseAndSettle();
    EXPECT_EQ(SaveRequests(), 1);
    EXPECT_FALSE(Form().Closed());
    // The answer comes at 9 s, inside the limit. The further 5 s below bring the clock to 14 s, so
    // a limit still running would have asked its question at 10 s and the last check would see it.
    Clock.AdvanceBy(9000);
    PageAnswers(true);
    EXPECT_TRUE(Form().Closed());
    EXPECT_EQ(Form().CountPosted(WM_CLOSE_RESULT), 1);
    EXPECT_FALSE(main->IsValid());
    EXPECT_TRUE(Form().MessageBoxes().empty()) << "no question after a timely answer";
    Clock.AdvanceBy(5000);
    EXPECT_TRUE(Form().MessageBoxes().empty()) << "the 10-second limit stopped with the answer";
}

// A failed save must also clear the pending close. If it stayed pending, the second close would be
// refused silently, as a repeated request is while the page saves, and the count would remain at
// 1.
TEST_F(ClosingTest, AFailedSaveWarnsKeepsTheProgramOpenAndTheNextCloseAsksAgain) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    CloseAndSettle();
    PageAnswers(false);
    EXPECT_FALSE(Form().Closed());
    EXPECT_TRUE(main->IsValid());
    ASSERT_NE(LastBox(), nullptr);
    EXPECT_EQ(LastBox()->Kind, TMessageKind::mkWarning);
    EXPECT_EQ(LastBox()->Text, kSaveFailedText);
    EXPECT_EQ(LastBox()->Buttons, TMessageButtons::mbOk);
    EXPECT_TRUE(Window->PendingInstaller().empty());
    // The window is open again: the next close asks the page again.
    CloseAndSettle();
    EXPECT_EQ(SaveRequests(), 2);
    PageAnswers(true);
    EXPECT_TRUE(Form().Closed());
}

TEST_F(ClosingTest, APageThatNeverAnswersIsFollowedByTheQuestionAfterTenSeconds) {
    struct TCase {
        TMessageResult Answer;
        bool Closed;
    };
    // The No round leaves its window open and the Yes round closes it, so one loop covers both
    // outcomes of the same question.
    for (const TCase c : {TCase{TMessageResult::mrNo, false}, TCase{TMessageResult::mrYes, true}}) {
        Window.reset();
        auto main = Start(true);
        ASSERT_TRUE(main);
        const std::size_t boxes = Form().MessageBoxes().size();
        CloseAndSettle();
        // One millisecond short of the limit; the single step further down makes it exactly 10000
        // ms.
        Clock.AdvanceBy(9999);
        Settle();
        EXPECT_EQ(Form().MessageBoxes().size(), boxes) << "asked before the limit";
        // Queued before the clock reaches the limit, because the question needs its answer at the
        // moment it is shown.
        Form().QueueAnswer(c.Answer);
        Clock.AdvanceBy(1);
        Settle();
        ASSERT_EQ(Form().MessageBoxes().size(), boxes + 1);
        EXPECT_EQ(LastBox()->Kind, TMessageKind::mkWarning);
        EXPECT_EQ(LastBox()->Text, kSaveUnconfirmedText);
        EXPECT_EQ(LastBox()->Buttons, TMessageButtons::mbYesNo);
        // No is the default, so a careless Enter keeps the program and its unsaved mail open.
        EXPECT_EQ(LastBox()->DefaultButton, TMessageResult::mrNo);
        EXPECT_EQ(Form().Closed(), c.Closed);
        EXPECT_EQ(main->IsValid(), !c.Closed);
        // A late answer after the question changes nothing.
        if (!c.Closed) {
            PageAnswers(true);
            EXPECT_FALSE(Form().Closed()) << "a late CLOSE_OK closed the window";
            EXPECT_EQ(Form().MessageBoxes().size(), boxes + 1);
        }
    }
}

TEST_F(ClosingTest, ACloseOkNobodyAskedForIsIgnored) {
    for (bool local : {false, true}) {
        Window.reset();
        auto main = Start(local);
        ASSERT_TRUE(main);
        // Without a close in progress neither answer may act: CLOSE_OK must not close the window
        // and CLOSE_FAILED must not bring up the warning.
        for (bool saved : {true, false}) PageAnswers(saved);
        EXPECT_FALSE(Form().Closed());
        EXPECT_TRUE(main->IsValid());
        EXPECT_TRUE(Form().MessageBoxes().empty());
        EXPECT_EQ(MainComponent().CloseAllCount(), 0);
        // Nor does it count as a confirmation for a later close of the local mail.
        CloseAndSettle();
        // The web mail closes without asking. The local mail is still open here, waiting for an
        // answer to its own new request, which shows that the earlier CLOSE_OK was not kept.
        EXPECT_EQ(Form().Closed(), !local);
        EXPECT_EQ(SaveRequests(), local ? 1 : 0);
    }
}

// The sender decides: the same CLOSE_OK is ignored with the message window's id and accepted with
// that of the main browser.
TEST_F(ClosingTest, AnAnswerFromALocalDetailWindowIsNotThePagesAnswer) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    auto detail = OpenLocalDetail(main, "m-1");
    ASSERT_TRUE(detail);
    CloseAndSettle();
    PageAnswers(true, detail->Identifier());
    EXPECT_FALSE(Form().Closed());
    EXPECT_TRUE(main->IsValid());
    PageAnswers(true);
    EXPECT_TRUE(Form().Closed());
}

TEST_F(ClosingTest, SecondaryBrowsersCloseBeforeTheMainBrowserAndAHungOneKeepsTheWindowOpen) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    auto first = OpenLocalDetail(main, "m-1");
    auto second = OpenLocalDetail(main, "m-2");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(Window->Online()->LocalDetails(), 2);
    // A held browser counts the close request but does not finish closing until
    // CompleteHeldClose(), which lets the test stop between the stages.
    first->HoldClose();
    second->HoldClose();
    CloseAndSettle();
    PageAnswers(true);
    EXPECT_EQ(first->CloseRequests(), 1);
    EXPECT_EQ(second->CloseRequests(), 1);
    // Neither reports its close: no time limit ends this stage.
    Clock.AdvanceBy(10 * 60 * 1000);
    Settle();
    EXPECT_EQ(main->CloseRequests(), 0) << "the main browser closed before its message windows";
    EXPECT_EQ(MainComponent().CloseAllCount(), 0);
    EXPECT_FALSE(Form().Closed());
    // A pop-up asked for meanwhile is refused.
    platform::TPopupRequest late;
    // Differs from the ids 1 and 2 that OpenLocalDetail() has already given out.
    late.PopupId = 99;
    late.TargetUrl = "https://posta.example.cz/ps/jinam.html";
    late.UserGesture = true;
    late.Disposition = platform::TWindowDisposition::wdNewPopup;
    EXPECT_FALSE(MainComponent().OpenPopup(main->Identifier(), main->Main(), late));

    // Only the last message window to finish releases the main browser; after the first one the
    // close still waits.
    first->CompleteHeldClose();
    Settle();
    EXPECT_EQ(main->CloseRequests(), 0) << "one message window is still open";
    EXPECT_FALSE(Form().Closed());
    second->CompleteHeldClose();
    Settle();
    EXPECT_EQ(MainComponent().CloseAllCount(), 1);
    EXPECT_FALSE(main->IsValid());
    EXPECT_TRUE(Form().Closed());
}

TEST_F(ClosingTest, TheSessionBrowserClosesBeforeTheMainBrowser) {
    auto main = Start(false);
    ASSERT_TRUE(main);
    // Makes the window open a browser in the session component. With the web mail shown there is
    // no save request, so this browser is all that the main browser's close has to wait for.
    Action(main->Identifier(), "SYNC_AUTH");
    Settle();
    // Has to hold before front() is used, which is undefined on an empty list.
    ASSERT_EQ(SessionComponent().Browsers().size(), 1u);
    auto session = SessionComponent().Browsers().front();
    session->HoldClose();
    CloseAndSettle();
    EXPECT_EQ(session->CloseRequests(), 1);
    EXPECT_EQ(main->CloseRequests(), 0);
    EXPECT_FALSE(Form().Closed());
    session->CompleteHeldClose();
    Settle();
    EXPECT_FALSE(main->IsValid());
    EXPECT_TRUE(Form().Closed());
}

TEST_F(ClosingTest, TheCloseBoxHidesTheMainWindowUntilTheLastLocalDetailCloses) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    auto first = OpenLocalDetail(main, "m-1");
    auto second = OpenLocalDetail(main, "m-2");
    ASSERT_TRUE(first && second);
    const int placementsBefore = PlacementSaves;
    // The close box takes another path than Form().Close(): with message windows open it only
    // hides the main window. The program is not ending yet, so the page is not asked to save.
    Form().PressCloseBox();
    Settle();
    EXPECT_FALSE(Form().Visible());
    EXPECT_FALSE(Form().Closed());
    EXPECT_EQ(PlacementSaves, placementsBefore + 1) << "the placement is saved as the window hides";
    EXPECT_EQ(SaveRequests(), 0);

    first->CloseBrowser();
    Settle();
    EXPECT_FALSE(Form().Closed());
    EXPECT_FALSE(Form().Visible());
    EXPECT_EQ(SaveRequests(), 0) << "the program runs on for the second window";

    // The last message window to go starts the real close, and that runs the usual save request
    // although the main window is hidden.
    second->CloseBrowser();
    Settle();
    EXPECT_EQ(SaveRequests(), 1) << "the local mail is asked to save before the program ends";
    PageAnswers(true);
    EXPECT_TRUE(Form().Closed());
    EXPECT_FALSE(main->IsValid());
}

TEST_F(ClosingTest, AHiddenWindowComesBackWhenTheSaveFailsOrIsNotConfirmed) {
    for (bool timeout : {false, true}) {
        Window.reset();
        auto main = Start(true);
        ASSERT_TRUE(main);
        auto detail = OpenLocalDetail(main, "m-1");
        ASSERT_TRUE(detail);
        // The hiding and the end of the only message window are worked off by the same Settle(),
        // which leaves a hidden window waiting for the page's answer.
        Form().PressCloseBox();
        detail->CloseBrowser();
        Settle();
        ASSERT_FALSE(Form().Visible());
        ASSERT_EQ(SaveRequests(), 1);
        if (timeout) {
            Form().QueueAnswer(TMessageResult::mrNo);
            Clock.AdvanceBy(10000);
            Settle();
        } else {
            PageAnswers(false);
        }
        // With the message window gone, a main window left hidden would mean a running program
        // with nothing on the screen, so a close that is given up has to show it again.
        EXPECT_TRUE(Form().Visible()) << (timeout ? "timeout" : "failed save");
        EXPECT_FALSE(Form().Closed());
        ASSERT_NE(LastBox(), nullptr);
        EXPECT_EQ(LastBox()->Text, timeout ? kSaveUnconfirmedText : kSaveFailedText);
    }
}

TEST_F(ClosingTest, WithoutLocalDetailsTheCloseBoxClosesAsUsual) {
    auto main = Start(false);
    ASSERT_TRUE(main);
    Form().PressCloseBox();
    Settle();
    EXPECT_TRUE(Form().Closed());
    // Counted from the start of the fixture, so hiding and closing must not each save the
    // placement.
    EXPECT_EQ(PlacementSaves, 1) << "saved once, as the window closes";
}

// Form().Close() does not stop at hiding the window as the close box does: it asks the page to
// save and then takes the message window down too.
TEST_F(ClosingTest, AProgrammaticCloseWithLocalDetailsOpenClosesEverything) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    auto detail = OpenLocalDetail(main, "m-1");
    ASSERT_TRUE(detail);
    CloseAndSettle();
    PageAnswers(true);
    EXPECT_FALSE(detail->IsValid());
    EXPECT_TRUE(Form().Closed());
}

TEST_F(ClosingTest, ACloseBeforeTheMainBrowserExistsCompletesOnceItDoes) {
    StoreSettings(kStartUrl);
    // No Settle() follows, so the browser's creation stays accepted but unreported when the close
    // arrives.
    Create();
    // The browser was asked for; its creation has not been reported yet.
    ASSERT_EQ(MainComponent().CreationsAccepted(), 1);
    Form().Close();
    EXPECT_FALSE(Form().Closed());
    Settle();
    auto main = MainComponent().OwnBrowser();
    EXPECT_EQ(main, nullptr) << "the browser was closed as soon as it existed";
    EXPECT_TRUE(Form().Closed());
    // The start page must not be loaded into a browser that exists only to be closed, so no
    // browser of either component may have been given an address.
    for (auto* component : Runtime.Components())
        for (const auto& browser : component->Browsers()) EXPECT_TRUE(browser->LoadedUrls().empty());
}

TEST_F(ClosingTest, AMainBrowserGoneOnItsOwnLetsTheWindowCloseAtOnce) {
    auto main = Start(false);
    ASSERT_TRUE(main);
    // Losing the main browser does not close the window by itself. The later close must notice
    // that no browser is left, or it would wait for a report that cannot come.
    main->CloseBrowser();
    Settle();
    ASSERT_FALSE(Form().Closed());
    CloseAndSettle();
    EXPECT_TRUE(Form().Closed());
}

TEST_F(ClosingTest, WithoutBrowsersTheWindowClosesAtOnce) {
    // Set before Create(), which builds the window. With no browser to wait for, the window is
    // closed when Close() returns, without any Settle().
    WithRuntime = false;
    StoreSettings(kStartUrl);
    Create();
    Form().Close();
    EXPECT_TRUE(Form().Closed());
}

TEST_F(ClosingTest, TeardownStopsBothComponentsEventsBeforeEitherGoes) {
    auto main = Start(true);
    ASSERT_TRUE(main);
    TFakeComponent* session = &SessionComponent();
    TFakeComponent* browser = &MainComponent();
    std::vector<std::string> journal;
    // Writes one line for each component still listed when another goes. With serials 2 for the
    // session and 1 for the browser, the expected journal is the single line "2 goes, 1 stopped";
    // when the browser goes, no other is left to write about.
    Runtime.SetOnComponentDestroyed([&](int serial) {
        for (TFakeComponent* other : Runtime.Components())
            journal.push_back(std::to_string(serial) + " goes, " + std::to_string(other->Serial()) +
                              (other->EventsStopped() ? " stopped" : " open"));
    });
    // Read before the reset, because both pointers dangle once the window has destroyed its
    // components.
    const int sessionSerial = session->Serial();
    const int browserSerial = browser->Serial();
    Window.reset();
    EXPECT_EQ(journal, (std::vector<std::string>{std::to_string(sessionSerial) + " goes, " +
                                                 std::to_string(browserSerial) + " stopped"}));
}

}  // namespace
}  // namespace lorivan::main::testing
