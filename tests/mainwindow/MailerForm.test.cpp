// The main window's construction, timer table, message table and destruction, on fakes.
#include <gtest/gtest.h>

#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

struct TExpectedTimer {
    int Interval;
    bool Enabled;
    // The defaulted comparison lets EXPECT_EQ compare whole tables as vectors.
    bool operator==(const TExpectedTimer&) const = default;
};

// Sorted by creation index, so the table does not depend on the order in which the form lists its
// timers. It uses the initial interval and state, because a running timer may change them: the
// check timer starts at 1500 ms and goes on at 30000.
std::vector<TExpectedTimer> TimerTable(TFakeMainForm& form) {
    std::vector<TFakeTimer*> timers = form.Timers();
    std::sort(timers.begin(), timers.end(),
              [](auto* a, auto* b) { return a->CreationIndex() < b->CreationIndex(); });
    std::vector<TExpectedTimer> table;
    for (auto* timer : timers) table.push_back({timer->InitialInterval(), timer->InitiallyEnabled()});
    return table;
}

// The array is in numeric order, so each message must equal 0x8001 plus its index:
// WM_BROWSER_CREATED is 0x8001 and WM_SYNC_CHANGED, at index 9, is 0x800A. Inserting a message in
// the middle renumbers those after it and fails here.
TEST_F(MailerFormTest, MessageNumbersRunUpwardFrom8001) {
    const uint32_t messages[] = {WM_BROWSER_CREATED, WM_BROWSERS_GONE,        WM_TITLE_CHANGED,
                                 WM_SETTINGS_REQUIRED, WM_DETAILS_CLOSED,     WM_LOCAL_DETAILS_CLOSED,
                                 WM_CLOSE_RESULT,    WM_SESSION_TIMER,        WM_OFFER_LOCAL,
                                 WM_SYNC_CHANGED};
    for (uint32_t i = 0; i < std::size(messages); ++i) EXPECT_EQ(messages[i], 0x8001u + i) << i;
}

TEST_F(MailerFormTest, ConstructionWithoutStoredLoginBuildsFormAndTimerTable) {
    Create();
    EXPECT_EQ(Toolkit.FormsCreated(), 1);
    EXPECT_EQ(Form().ClientWidth(), 1100);
    EXPECT_EQ(Form().ClientHeight(), 740);
    EXPECT_EQ(Form().MinWidth(), 360);
    EXPECT_EQ(Form().MinHeight(), 260);
    EXPECT_EQ(Form().Caption(), "Lorivan CEF 1.2.3");
    // Placement, save, offer, check; no browsers, so no session or creation timer.
    EXPECT_EQ(TimerTable(Form()), (std::vector<TExpectedTimer>{
                                      {350, false}, {10000, false}, {800, false}, {1500, true}}));
    EXPECT_TRUE(Runtime.Components().empty());
    EXPECT_TRUE(Form().Hosts().empty());
    EXPECT_EQ(System.ConnectivityQueries(), 1);
}

// The session timer (20000) and the creation timer (40) take indexes 2 and 3, which moves offer
// and check from 2 and 3 to 4 and 5. Tests that fetch a timer by index depend on whether a login
// is stored.
TEST_F(MailerFormTest, ConstructionWithStoredLoginCreatesBrowsersBeforeTheUpdateTimers) {
    StoreSettings(kStartUrl);
    Create();
    // The browsers come with the start URL, between the placement/save timers and the
    // offer/check timers.
    EXPECT_EQ(TimerTable(Form()),
              (std::vector<TExpectedTimer>{{350, false}, {10000, false}, {20000, false},
                                           {40, false}, {800, false}, {1500, true}}));
    EXPECT_EQ(Form().CountPosted(WM_SETTINGS_REQUIRED), 0);
    EXPECT_TRUE(Form().StatusVisible());
    EXPECT_EQ(Form().StatusText(), "Načítám stránku…");

    ASSERT_EQ(Form().Hosts().size(), 2u);
    TFakeBrowserHost* main = Form().Hosts()[0];
    TFakeBrowserHost* session = Form().Hosts()[1];
    EXPECT_TRUE(main->ClientAligned());
    EXPECT_FALSE(main->Visible());
    EXPECT_FALSE(session->ClientAligned());
    // The session host keeps a fixed size of its own and does not follow the window, unlike the
    // aligned main host.
    EXPECT_EQ(session->Bounds(), (TRect{0, 0, 1024, 720}));
    EXPECT_FALSE(session->Visible());

    ASSERT_EQ(MainComponent().CreationAttempts().size(), 1u);
    EXPECT_TRUE(SessionComponent().CreationAttempts().empty())
        << "the session browser exists only during a background login";
    const auto& attempt = MainComponent().CreationAttempts()[0];
    EXPECT_EQ(attempt.Parent, main->Handle());
    // The browser starts on a blank page. The start URL is applied later, once the window has
    // handled WM_BROWSER_CREATED.
    EXPECT_EQ(attempt.Url, "about:blank");
    EXPECT_EQ(attempt.Bounds, main->ClientRect());
}

// Each hook writes down what exists at the moment it is called, so the journal shows the order of
// construction without looking inside the form. Placement is restored with the caption set but no
// timer yet, the hub is created after the placement and save timers, and the account arrives
// before the browsers do.
TEST_F(MailerFormTest, ConstructionReachesPlacementHubAndAccountInOrder) {
    StoreSettings(kStartUrl);
    std::vector<std::string> journal;
    Plugins.RestorePlacement = [&](platform::IMainForm& form) {
        journal.push_back("placement caption=" + form.Caption() + " timers=" +
                          std::to_string(Toolkit.Form()->TimersCreated()));
    };
    Plugins.CreateOffline = [&](TMailerActionHandler handler) -> std::unique_ptr<IMailerOffline> {
        // The handler is tested for being callable, since the hub must receive a usable one
        // already at its creation.
        journal.push_back(std::string("hub handler=") + (handler ? "yes" : "no") + " timers=" +
                          std::to_string(Toolkit.Form()->TimersCreated()));
        auto offline = std::make_unique<TStubOffline>();
        offline->OnAccount = [&](const settings::TStartupSettings& s) {
            journal.push_back("account " + s.Url +
                              (Runtime.Components().empty() ? " before browsers" : " after browsers"));
        };
        return offline;
    };
    Create();
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "placement caption=Lorivan CEF 1.2.3 timers=0",
                           "hub handler=yes timers=2",
                           std::string("account ") + kStartUrl + " before browsers"}));
}

// One way in which stored settings can fail to give a login. Arrange changes the fixture before
// the window is created, and Name becomes part of the test's name.
struct TUnusableLogin {
    const char* Name;
    std::function<void(MailerFormTest&)> Arrange;
};

void PrintTo(const TUnusableLogin& c, std::ostream* os) { *os << c.Name; }

class UnusableLoginTest : public MailerFormTest,
                          public ::testing::WithParamInterface<TUnusableLogin> {};

// Whatever makes the login unusable, the outcome is the same: one posted message and nothing else.
// No dialog hook is set, so delivering the message must not lead to a browser either.
TEST_P(UnusableLoginTest, PostsSettingsRequiredOnceAndCreatesNoBrowser) {
    GetParam().Arrange(*this);
    Create();
    EXPECT_EQ(Form().CountPosted(WM_SETTINGS_REQUIRED), 1);
    EXPECT_EQ(Form().PostedHistory().size(), 1u);
    EXPECT_TRUE(Runtime.Components().empty());
    EXPECT_EQ(Form().StatusShowCount(), 0) << "the client area stays empty until the message";
    Form().DeliverPostedMessages();
    EXPECT_TRUE(Runtime.Components().empty());
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// because the last argument turns them into test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableLoginTest,
    ::testing::Values(
        TUnusableLogin{"NothingStored", [](MailerFormTest&) {}},
        TUnusableLogin{"UrlWithoutLogin",
                       [](MailerFormTest& t) { t.StoreSettings(kStartUrl, "", ""); }},
        TUnusableLogin{"PlainHttpUrlHasNoOrigin",
                       [](MailerFormTest& t) { t.StoreSettings("http://posta.example.cz/ps/"); }},
        TUnusableLogin{"LoginOfAnotherUser",
                       [](MailerFormTest& t) {
                           // The login is saved under the fixture's user first and the user
                           // switched afterwards, so the stored data itself is intact and only its
                           // reader differs.
                           t.StoreSettings(kStartUrl);
                           t.Protection.SetUser("someone-else");
                       }},
        TUnusableLogin{"UrlEditedAfterTheLoginWasSaved",
                       [](MailerFormTest& t) {
                           t.StoreSettings(kStartUrl);
                           auto json = t.Registry.Value(settings::kSettingsKey,
                                                        settings::kStartupSettingsValue)->Text;
                           const std::string from = "posta.example.cz/ps/";
                           // Only the trailing slash goes, which is enough for the saved login to
                           // be refused with the edited URL. If the stored text did not contain
                           // the address, find would return npos and replace would throw, so the
                           // case cannot pass unnoticed on unchanged settings.
                           json.replace(json.find(from), from.size(), "posta.example.cz/ps");
                           t.Registry.SetValue(settings::kSettingsKey, settings::kStartupSettingsValue,
                                               TRegValue::String(json));
                       }},
        TUnusableLogin{"LoginWithEmptyPassword",
                       [](MailerFormTest& t) { t.StoreSettings(kStartUrl, "jana", ""); }}),
    [](const auto& info) { return std::string(info.param.Name); });

// The fallback when no OpenSettingsDialog hook is set: the window stays open and shows a hint in
// place of the dialog.
TEST_F(MailerFormTest, SettingsRequiredWithoutADialogSaysWhereSettingsAreMade) {
    Create();
    Form().Show();
    Form().DeliverPostedMessages();
    EXPECT_TRUE(Form().StatusVisible());
    EXPECT_EQ(Form().StatusText(), "Klikněte na ikonu vlevo nahoře a zvolte Nastavení…");
    EXPECT_FALSE(Form().Closed());
}

// The hook's result decides: false, for a cancelled dialog, closes the window, and true leaves it
// open.
TEST_F(MailerFormTest, SettingsDialogCancelledClosesTheWindowConfirmedKeepsIt) {
    for (const bool confirmed : {false, true}) {
        int opened = 0;
        Plugins.OpenSettingsDialog = [&](TMailerForm&) {
            ++opened;
            return confirmed;
        };
        Create();
        Form().Show();
        Form().DeliverPostedMessages();
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(Form().Closed(), !confirmed) << "confirmed=" << confirmed;
        // The window goes before the next round creates another one, and while the counter that
        // the hook refers to still exists.
        Window.reset();
    }
}

TEST_F(MailerFormTest, CheckTimerTicksFirstAfter1500msThenEvery30s) {
    Create();
    // Index 3 is the check timer only because no login is stored here. With browsers it would be
    // index 5.
    TFakeTimer* check = TimerCreated(3);
    ASSERT_NE(check, nullptr);
    ASSERT_EQ(check->InitialInterval(), 1500);
    Clock.AdvanceBy(1499);
    EXPECT_EQ(check->Ticks(), 0);
    Clock.AdvanceBy(1);
    EXPECT_EQ(check->Ticks(), 1);
    EXPECT_EQ(check->Interval(), 30000);
    Clock.AdvanceBy(29999);
    EXPECT_EQ(check->Ticks(), 1);
    Clock.AdvanceBy(1);
    EXPECT_EQ(check->Ticks(), 2);
    // The ticks fall at 1500, 31500, 61500 and 91500 ms, so this minute adds two to the two
    // already counted.
    Clock.AdvanceBy(60000);
    EXPECT_EQ(check->Ticks(), 4);
    EXPECT_TRUE(check->Enabled());
}

// The resizes come at 0 and 349 ms. Without a restart the save would fall at 350 ms, but it is due
// at 699: nothing has been saved at 698, and the next millisecond saves once.
TEST_F(MailerFormTest, PlacementIsSavedOnceTheWindowHasBeenStillFor350ms) {
    int saves = 0;
    Plugins.SavePlacement = [&](platform::IMainForm&) { ++saves; };
    Create();
    Form().ResizeClient(900, 700);
    Clock.AdvanceBy(349);
    Form().ResizeClient(950, 700);  // every change starts the wait again
    Clock.AdvanceBy(349);
    EXPECT_EQ(saves, 0);
    Clock.AdvanceBy(1);
    EXPECT_EQ(saves, 1);
    Clock.AdvanceBy(5000);
    EXPECT_EQ(saves, 1) << "the placement timer stops after saving";
}

// These messages act only while the window is closing or in reaction to something else under way.
// Sent out of the blue, even with a nonzero parameter, they must leave browser, caption and window
// alone. 0x8042 lies outside the numbered range and stands for an unknown message.
TEST_F(MailerFormTest, MessagesThatNeedClosingDoNothingWhileOpen) {
    ASSERT_TRUE(StartWithMainBrowser());
    const std::string caption = Form().Caption();
    const auto posted = Form().PostedHistory().size();
    for (uint32_t message : {WM_BROWSERS_GONE, WM_DETAILS_CLOSED, WM_LOCAL_DETAILS_CLOSED,
                             WM_CLOSE_RESULT, WM_OFFER_LOCAL, WM_SYNC_CHANGED, 0x8042u}) {
        Form().PostMessage(message, 1);
        Form().DeliverPostedMessages();
    }
    EXPECT_FALSE(Form().Closed());
    EXPECT_EQ(Form().Caption(), caption);
    // The seven are the test's own posts, so any further entry would be a message the window sent
    // in reply.
    EXPECT_EQ(Form().PostedHistory().size(), posted + 7) << "nothing was posted in answer";
    EXPECT_EQ(MainComponent().CloseAllCount(), 0);
    EXPECT_EQ(Form().Hosts().size(), 2u) << "the browser host stays";
    EXPECT_TRUE(MainComponent().OwnBrowser()->IsValid());
}

// The parameter is the switch: 1 starts the timer and 0 stops it. The timer is created disabled,
// and a start gives it a full 20 seconds from the delivery.
TEST_F(MailerFormTest, SessionTimerMessageRunsOrStopsTheSessionTimer) {
    ASSERT_TRUE(StartWithMainBrowser());
    // With a stored login the session timer sits at index 2, right after placement and save.
    TFakeTimer* session = TimerCreated(2);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->InitialInterval(), 20000);
    Form().PostMessage(WM_SESSION_TIMER, 1);
    Form().DeliverPostedMessages();
    EXPECT_TRUE(session->Enabled());
    EXPECT_EQ(session->NextTickAt(), Clock.Now() + 20000);
    Form().PostMessage(WM_SESSION_TIMER, 0);
    Form().DeliverPostedMessages();
    EXPECT_FALSE(session->Enabled());
}

// Without a stored login there are no browsers to wait for, so one delivery is enough to close the
// form.
TEST_F(MailerFormTest, WindowCloseMessageClosesTheForm) {
    Create();
    Form().Show();
    Form().PostMessage(WM_CLOSE);
    Form().DeliverPostedMessages();
    EXPECT_TRUE(Form().Closed());
}

// Each journal entry records what is still alive when one part goes away. Of the six timers only
// the placement timer is gone by the first entry, which leaves five to the end. Both hosts outlast
// their components, because the form is destroyed after everything that uses it.
TEST_F(MailerFormTest, DestructionFreesPlacementTimerSessionBrowserHubThenTheForm) {
    StoreSettings(kStartUrl);
    std::vector<std::string> journal;
    auto placementTimerExists = [&] {
        // Recognised by its initial interval, as 350 ms occurs only once in the timer table.
        for (auto* t : Toolkit.Form()->Timers())
            if (t->InitialInterval() == 350) return true;
        return false;
    };
    auto describe = [&] {
        return std::string(" placement=") + (placementTimerExists() ? "yes" : "no") +
               " components=" + std::to_string(Runtime.Components().size()) +
               " hosts=" + std::to_string(Toolkit.Form()->Hosts().size()) +
               " timers=" + std::to_string(Toolkit.Form()->Timers().size());
    };
    Plugins.CreateOffline = [&](TMailerActionHandler) -> std::unique_ptr<IMailerOffline> {
        auto offline = std::make_unique<TStubOffline>();
        offline->OnDestroy = [&] { journal.push_back("hub" + describe()); };
        return offline;
    };
    Create();
    Settle();
    // Read beforehand, since the callback gets only a serial number and the component can no
    // longer be asked once it is destroyed.
    const int sessionSerial = SessionComponent().Serial();
    Runtime.SetOnComponentDestroyed([&](int serial) {
        journal.push_back((serial == sessionSerial ? "session" : "browser") + describe());
    });
    Window.reset();
    // Each component reports once it has left the runtime's list.
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "session placement=no components=1 hosts=2 timers=5",
                           "browser placement=no components=0 hosts=2 timers=5",
                           "hub placement=no components=0 hosts=2 timers=5"}));
    EXPECT_EQ(Toolkit.Form(), nullptr) << "the form itself goes last";
}

}  // namespace
}  // namespace lorivan::main::testing
