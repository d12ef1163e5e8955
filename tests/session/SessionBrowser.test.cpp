// The background login: its six conditions, the session browser's table and its ending.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "main/Messages.h"
#include "main/SessionBrowser.h"
#include "tests/session/SessionHarness.h"

namespace lorivan::session::test {
namespace {

using main::TLoginState;
using main::TSessionConditions;

// mkdtemp replaces the six X characters in the string's own buffer, so the string must be writable
// and holds the real path afterwards. A failure throws, so no test goes on with a path that was
// not created. The caller removes the folder.
std::string TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-session-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// Starts from conditions that allow the run and changes one thing per case, so a wrong answer
// points to a single condition.
TEST(SessionConditions, EachConditionAloneStopsTheRun) {
    const std::string root = TempFolder();
    const std::string data = root + "/OfflineV1/scope";
    std::filesystem::create_directories(data);
    TSessionConditions good;
    good.ProtectedLogin = "sealed";
    good.PreviewOrigin = kOrigin;
    good.SettingsUrl = kStartUrl;
    // Now equal to After is already late enough; the "too early" case moves After one past Now.
    good.Now = 1000;
    good.After = 1000;
    good.DataFolder = data;
    good.DefaultDataFolder = data;
    good.MainValid = true;
    good.MainKind = "web";
    good.Available = true;
    ASSERT_TRUE(main::SessionLoginAllowed(good));
    struct TCase {
        const char* Name;
        std::function<void(TSessionConditions&)> Change;
        bool Allowed;
    };
    // Two of the cases stay allowed: a "shell" main page may start the run with or without
    // available data, while a "web" page needs the data. The kinds "detail" and the empty one are
    // refused.
    const TCase cases[] = {
        {"closing details", [](auto& c) { c.ClosingDetails = true; }, false},
        {"closing", [](auto& c) { c.Closing = true; }, false},
        {"live", [](auto& c) { c.Live = true; }, false},
        {"no login", [](auto& c) { c.ProtectedLogin.clear(); }, false},
        {"no origin", [](auto& c) { c.PreviewOrigin.clear(); }, false},
        {"other origin", [](auto& c) { c.SettingsUrl = "https://jina.example.cz/ps/"; }, false},
        {"too early", [](auto& c) { c.After = 1001; }, false},
        {"no data folder", [](auto& c) { c.DataFolder.clear(); }, false},
        {"main gone", [](auto& c) { c.MainValid = false; }, false},
        {"detail page", [](auto& c) { c.MainKind = "detail"; }, false},
        {"other page", [](auto& c) { c.MainKind = ""; }, false},
        {"no data, web", [](auto& c) { c.Available = false; }, false},
        {"no data, shell", [](auto& c) { c.Available = false; c.MainKind = "shell"; }, true},
        {"shell", [](auto& c) { c.MainKind = "shell"; }, true},
    };
    for (const auto& c : cases) {
        // A copy per case, so that no change is carried over into the next one.
        TSessionConditions conditions = good;
        c.Change(conditions);
        EXPECT_EQ(main::SessionLoginAllowed(conditions), c.Allowed) << c.Name;
    }
    // An empty file is enough, since its presence is what counts. The same conditions are asked
    // again each time, so the folder is looked at on every call. The file is removed before the
    // next turn, or "locked" would hide a missing check for "revoked".
    for (const char* marker : {"locked", "revoked"}) {
        std::ofstream(data + "/" + marker) << "";
        EXPECT_FALSE(main::SessionLoginAllowed(good)) << marker;
        std::filesystem::remove(data + "/" + marker);
    }
    // This marker lies beside the data folder, as "scope.disabled", and not in it. It is still
    // below the root, so the clean-up takes it too.
    std::ofstream(data + ".disabled") << "";
    EXPECT_FALSE(main::SessionLoginAllowed(good));
    std::filesystem::remove_all(root);
}

// Runs the session against the fake runtime with a fresh data folder and the mailbox page in the
// main browser, which meets the conditions for a login. A test starts the login, lets the pending
// tasks run and then plays the session browser's events by hand. The Fire functions for
// navigations return true when the navigation is cancelled.
class SessionRun : public ::testing::Test {
public:
    void SetUp() override {
        Folder = TempFolder();
        Rig.Host.DataFolder = Folder;
        Rig.Host.DefaultDataFolder = Folder;
        Rig.Apply(Rig.Settings(), false);
        Rig.Navigate(Rig.Main->Identifier(), kMailbox);  // a "web" page is shown
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }
    fakes::TFakeComponent& SessionComponent() { return *Rig.Runtime.ComponentOf(*ClientOfSession()); }
    // The session's component is the one that is not the rig's main component. Null comes back if
    // there is none, and SessionComponent dereferences the result, so it may be asked for only
    // once the component exists.
    const platform::IBrowserClient* ClientOfSession() {
        for (auto* component : Rig.Runtime.Components())
            if (component != Rig.Fake) return &component->Client();
        return nullptr;
    }
    // The list must not be empty, so the tests run the pending tasks after a start before they ask
    // for the browser.
    std::shared_ptr<fakes::TFakeBrowser> SessionBrowser() { return SessionComponent().Browsers().front(); }
    TSessionRig Rig;
    std::string Folder;
};

TEST_F(SessionRun, LogsInThroughTheFormAndTellsTheMainPage) {
    Rig.Session.StartSessionLogin();
    EXPECT_TRUE(Rig.Session.SessionLive());
    // The timer message is posted with 1 at the start and with 0 at the end, once each in this
    // run.
    EXPECT_EQ(Rig.Host.CountPosted(main::WM_SESSION_TIMER, 1), 1);
    ASSERT_EQ(SessionComponent().CreationAttempts().size(), 1u);
    EXPECT_EQ(SessionComponent().CreationAttempts()[0].Bounds, (platform::TRect{0, 0, 1024, 720}));
    Rig.Runtime.RunPendingTasks();
    auto browser = SessionBrowser();
    EXPECT_EQ(browser->LoadedUrls().back(), kStartUrl);
    auto& session = SessionComponent();
    auto frame = browser->Main();
    // The table: only the start URL, then the login page, then one POST, then redirects.
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), frame, {kMailbox}));
    EXPECT_FALSE(session.FireBeforeBrowse(browser->Identifier(), frame, {kStartUrl}));
    EXPECT_EQ(Rig.Session.SessionState(), TLoginState::lsWaitingForPage);
    // The fields after the address are the method, the user gesture and the redirect. As a
    // redirect the login page is let through, while the plain navigation to the mailbox after it
    // is cancelled.
    EXPECT_FALSE(session.FireBeforeBrowse(browser->Identifier(), frame, {kOrigin + "/ps/index.php", "GET", false, true}));
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), frame, {kMailbox}));
    // The navigation events above do not move the fake frame, so the test sets its address before
    // it reports the end of the load.
    frame->SetUrl(kStartUrl);
    session.FireLoadEnd(browser->Identifier(), frame, 200);
    EXPECT_EQ(Rig.Session.SessionState(), TLoginState::lsScriptInjected);
    EXPECT_NE(Rig.LastScript().find("\"jana\""), std::string::npos);
    // With the script in the page, a GET to the form's address is still cancelled; the POST to the
    // same address passes and moves the state on.
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), frame, {kOrigin + "/ps/index.php", "GET"}));
    EXPECT_FALSE(session.FireBeforeBrowse(browser->Identifier(), frame, {kOrigin + "/ps/index.php", "POST"}));
    EXPECT_EQ(Rig.Session.SessionState(), TLoginState::lsSubmitting);
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), frame, {kMailbox, "GET"}));
    // After the POST the mailbox is reached through a redirect only, and a redirect to another
    // origin is cancelled.
    EXPECT_FALSE(session.FireBeforeBrowse(browser->Identifier(), frame, {kMailbox, "GET", false, true}));
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), frame, {"https://jinde.cz/", "GET", false, true}));
    frame->SetUrl(kMailbox);
    session.FireLoadEnd(browser->Identifier(), frame, 200);  // the first load after the POST ends it
    EXPECT_EQ(Rig.Session.SessionState(), TLoginState::lsIdle);
    // The state is idle at once, but the browser goes and the main page is told through pending
    // tasks, so these must run before the next checks.
    Rig.Runtime.RunPendingTasks();
    EXPECT_FALSE(Rig.Session.SessionLive());
    EXPECT_EQ(Rig.Host.CountPosted(main::WM_SESSION_TIMER, 0), 1);
    EXPECT_EQ(Rig.LastScript(), main::kReauthenticatedScript);
    // Within five minutes a second request is ignored; after a web page load it is honoured.
    Rig.Clock.AdvanceBy(60000);
    Rig.Session.StartSessionLogin();
    EXPECT_FALSE(Rig.Session.SessionLive());
    // The clock stands still here: the load of the web page alone lifts the wait, one minute into
    // the five.
    Rig.Navigate(Rig.Main->Identifier(), kMailbox);
    Rig.Session.StartSessionLogin();
    EXPECT_TRUE(Rig.Session.SessionLive());
}

TEST_F(SessionRun, GesturesSubFramesAndForeignOriginsStayCancelled) {
    Rig.Session.StartSessionLogin();
    Rig.Runtime.RunPendingTasks();
    auto browser = SessionBrowser();
    auto& session = SessionComponent();
    auto sub = browser->AddFrame("about:blank");
    // The start address itself is cancelled in a sub-frame, as it is below in the main frame when
    // a user gesture is behind it.
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), sub, {kStartUrl}));
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), browser->Main(), {kStartUrl, "GET", true, false}));
    EXPECT_TRUE(session.FireBeforeBrowse(browser->Identifier(), browser->Main(), {"https://jinde.cz/ps/"}));
    EXPECT_FALSE(session.FireBeforeBrowse(browser->Identifier(), browser->Main(), {"about:blank"}));
    // A further slash at the end still counts as the start address, and the navigations cancelled
    // before have not used up the start.
    EXPECT_FALSE(session.FireBeforeBrowse(browser->Identifier(), browser->Main(), {kStartUrl + "/"}));
    // A pop-up of the session browser is always refused.
    platform::TPopupRequest popup;
    popup.TargetUrl = kMailbox;
    EXPECT_FALSE(session.OpenPopup(browser->Identifier(), browser->Main(), popup));
}

// The cases run one after another on the same rig, so each step must end its run completely or the
// next start fails.
TEST_F(SessionRun, AnUnexpectedLoadAnErrorOrAMainNavigationEndTheRun) {
    struct TCase {
        const char* Name;
        std::function<void(SessionRun&)> Step;
    };
    const TCase cases[] = {
        {"error page", [](SessionRun& t) {
             auto b = t.SessionBrowser();
             t.SessionComponent().FireBeforeBrowse(b->Identifier(), b->Main(), {kStartUrl});
             b->Main()->SetUrl(kStartUrl);
             t.SessionComponent().FireLoadEnd(b->Identifier(), b->Main(), 503);
         }},
        {"load error", [](SessionRun& t) {
             auto b = t.SessionBrowser();
             t.SessionComponent().FireLoadError(b->Identifier(), b->Main(), -102, "refused", kStartUrl);
         }},
        {"main navigation", [](SessionRun& t) { t.Rig.Navigate(t.Rig.Main->Identifier(), kMailbox); }},
        {"time-out", [](SessionRun& t) { t.Rig.Session.CloseSession(); }},
    };
    for (const auto& c : cases) {
        // A run that has ended makes the next one wait; without this step the second case would
        // not start.
        Rig.Clock.AdvanceBy(main::kSessionWaitAfterRun);
        Rig.Session.StartSessionLogin();
        ASSERT_TRUE(Rig.Session.SessionLive()) << c.Name;
        Rig.Runtime.RunPendingTasks();
        c.Step(*this);
        Rig.Runtime.RunPendingTasks();
        EXPECT_FALSE(Rig.Session.SessionLive()) << c.Name;
        // The main page gets the same script after a failed run as after a successful one, so the
        // script by itself does not tell that the login worked.
        EXPECT_EQ(Rig.LastScript(), main::kReauthenticatedScript) << c.Name;
    }
}

// One creation is refused. The state goes back to idle and the next start must wait 10000 ms: at
// 9999 it is still ignored, one millisecond later it runs.
TEST_F(SessionRun, AFailedCreationWaitsTenSeconds) {
    Rig.Runtime.RefuseCreations(1);
    Rig.Session.StartSessionLogin();
    EXPECT_FALSE(Rig.Session.SessionLive());
    EXPECT_EQ(Rig.Session.SessionState(), TLoginState::lsIdle);
    Rig.Clock.AdvanceBy(9999);
    Rig.Session.StartSessionLogin();
    EXPECT_FALSE(Rig.Session.SessionLive());
    Rig.Clock.AdvanceBy(1);
    Rig.Session.StartSessionLogin();
    EXPECT_TRUE(Rig.Session.SessionLive());
}

TEST_F(SessionRun, ALockedDataFolderStopsIt) {
    // The marker is written after the set-up, so the start has to look at the folder again and not
    // rely on what was there before.
    std::ofstream(Folder + "/locked") << "";
    Rig.Session.StartSessionLogin();
    EXPECT_FALSE(Rig.Session.SessionLive());
}

}  // namespace
}  // namespace lorivan::session::test
