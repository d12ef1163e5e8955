// The online session through the main window on the fakes: the start mode at the first
// apply, "SYNC_AUTH" from the hub and the session run's time limit, a cancelled login and a
// link handed to the window thread.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/PreviewLinks.h"
#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

const std::string kLocalMail = "https://posta.example.cz/ps/posta-offline/index.html";
const std::string kMailboxUrl = "https://posta.example.cz/ps/plugin-email-klient-schranka.php";

// A hub that knows a data folder with local data and keeps the window's action handler.
struct TSessionHub final : TServesNothing {
    std::string Folder;
    void SetAccount(const settings::TStartupSettings&) override {}
    std::string DataFolder() override { return Folder; }
    std::string DefaultDataFolder() override { return Folder; }
    bool Available() override { return true; }
};

class MailerFormSession : public MailerFormTest {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-form-session-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        Folder = pattern;
        Plugins.CreateOffline = [this](TMailerActionHandler handler) -> std::unique_ptr<IMailerOffline> {
            Action = std::move(handler);
            auto hub = std::make_unique<TSessionHub>();
            hub->Folder = Folder;
            return hub;
        };
    }
    void TearDown() override {
        Window.reset();
        std::filesystem::remove_all(Folder);
    }
    void Store(settings::TMailerStartupMode mode) {
        StoreSettings(kStartUrl);
        settings::TStartupSettings s = settings::LoadStartupSettings(Registry, Locales.Path());
        s.StartupMode = mode;
        s.Save(Registry, Locales.Path());
    }
    std::shared_ptr<TFakeBrowser> Main() { return MainComponent().OwnBrowser(); }
    std::string Folder;
    TMailerActionHandler Action;
};

TEST_F(MailerFormSession, TheFirstApplyFollowsTheStartMode) {
    struct TCase {
        settings::TMailerStartupMode Mode;
        bool Connected;
        std::string Loaded;
    };
    const TCase cases[] = {
        {settings::TMailerStartupMode::msOffline, true, kLocalMail},
        {settings::TMailerStartupMode::msAutomatic, false, kLocalMail},
        {settings::TMailerStartupMode::msAutomatic, true, kStartUrl},
        {settings::TMailerStartupMode::msOnline, false, kStartUrl},
    };
    for (const auto& c : cases) {
        Window.reset();
        Store(c.Mode);
        System.SetConnected(c.Connected);
        Create();
        Settle();
        ASSERT_TRUE(Main()) << settings::StartupModeName(c.Mode);
        EXPECT_EQ(Main()->LoadedUrls(), std::vector<std::string>{c.Loaded}) << settings::StartupModeName(c.Mode);
    }
}

TEST_F(MailerFormSession, SyncAuthFromTheMainPageRunsTheSessionBrowserUntilItsTimeLimit) {
    Store(settings::TMailerStartupMode::msOnline);
    Create();
    Settle();
    auto main = Main();
    main->Main()->SetUrl(kMailboxUrl);
    MainComponent().FireLoadEnd(main->Identifier(), main->Main(), 200);
    ASSERT_TRUE(Action);
    Action(main->Identifier() + 100, "SYNC_AUTH");  // not the main browser: ignored
    EXPECT_EQ(SessionComponent().CreationAttempts().size(), 0u);
    Action(main->Identifier(), "SYNC_AUTH");
    ASSERT_EQ(SessionComponent().CreationAttempts().size(), 1u);
    Settle();
    ASSERT_EQ(SessionComponent().Browsers().size(), 1u);
    EXPECT_EQ(SessionComponent().Browsers().front()->LoadedUrls().back(), kStartUrl);
    EXPECT_TRUE(Window->Online()->SessionLive());
    // The page never answers: after 20 seconds the run ends and the main page is told.
    Clock.AdvanceBy(19999);
    Settle();
    EXPECT_TRUE(Window->Online()->SessionLive());
    Clock.AdvanceBy(1);
    Settle();
    EXPECT_FALSE(Window->Online()->SessionLive());
    EXPECT_TRUE(SessionComponent().Browsers().empty());
    const auto scripts = Runtime.ExecutedScripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back().Code, kReauthenticatedScript);
    EXPECT_EQ(scripts.back().Browser, main->Identifier());
}

TEST_F(MailerFormSession, ACancelledLoginArmsNothing) {
    Store(settings::TMailerStartupMode::msOnline);
    Create();
    Window->CancelPendingLogin();  // before the browser exists: the apply on creation logs in no more
    Settle();
    EXPECT_EQ(Main()->LoadedUrls(), std::vector<std::string>{kStartUrl});
    EXPECT_EQ(Window->Online()->Login().State(), TLoginState::lsIdle);
    Window->ApplyStartUrl(true);
    Settle();
    EXPECT_EQ(Window->Online()->Login().State(), TLoginState::lsAwaitingRequest);
    Window->CancelPendingLogin();
    Settle();
    EXPECT_EQ(Window->Online()->Login().State(), TLoginState::lsIdle);
}

TEST_F(MailerFormSession, APreviewLinkReachesTheShellOnTheWindowThread) {
    Store(settings::TMailerStartupMode::msOnline);
    Create();
    Settle();
    auto main = Main();
    main->Main()->SetUrl(kMailboxUrl);
    MainComponent().FireLoadEnd(main->Identifier(), main->Main(), 200);
    const std::string token = Window->Online()->Document(main->Identifier())->Token;
    ASSERT_EQ(token.size(), 38u);
    EXPECT_TRUE(MainComponent().FireProcessMessage(
        main->Identifier(), main->Main(), {desktop::kOpenPreviewLink, {token, std::string("https://www.example.org/")}}));
    EXPECT_TRUE(System.ShellOpened().empty()) << "the shell is asked on the window thread";
    Settle();
    EXPECT_EQ(System.ShellOpened(), std::vector<std::string>{"https://www.example.org/"});
    // With the option switched off, the page is bound anew and links stay in it.
    Window->ApplyPreviewPreference(false);
    Settle();
    const std::string rebound = Window->Online()->Document(main->Identifier())->Token;
    EXPECT_NE(rebound, token);
    MainComponent().FireProcessMessage(main->Identifier(), main->Main(),
                                       {desktop::kOpenPreviewLink, {rebound, std::string("https://www.example.org/2")}});
    Settle();
    EXPECT_EQ(System.ShellOpened().size(), 1u);
}

// A link that the default browser could not open: the opener's failure comes later, on its
// own thread, and the window shows the warning with the program's name as its caption.
TEST_F(MailerFormSession, AnOpenerThatFailsLaterWarnsUnderTheProgramsName) {
    Store(settings::TMailerStartupMode::msOnline);
    Create();
    Settle();
    auto main = Main();
    main->Main()->SetUrl(kMailboxUrl);
    MainComponent().FireLoadEnd(main->Identifier(), main->Main(), 200);
    const std::string token = Window->Online()->Document(main->Identifier())->Token;
    System.HoldShellOutcomes(true);
    MainComponent().FireProcessMessage(main->Identifier(), main->Main(),
                                       {desktop::kOpenPreviewLink, {token, std::string("https://www.example.org/")}});
    Settle();
    ASSERT_EQ(System.ShellOpened().size(), 1u);
    EXPECT_TRUE(Form().MessageBoxes().empty());
    std::thread([this] { EXPECT_TRUE(System.FinishShellOpen(false)); }).join();
    Settle();
    ASSERT_EQ(Form().MessageBoxes().size(), 1u);
    EXPECT_EQ(Form().MessageBoxes()[0].Kind, platform::TMessageKind::mkWarning);
    EXPECT_EQ(Form().MessageBoxes()[0].Text, desktop::kOpenLinkFailedText);
    EXPECT_EQ(Form().MessageBoxes()[0].Caption, "Lorivan");
}

TEST_F(MailerFormSession, ATaskPostedBeforeTheWindowWentDoesNothing) {
    Store(settings::TMailerStartupMode::msOnline);
    Create();
    Settle();
    auto main = Main();
    const auto loaded = main->LoadedUrls().size();
    Window->ApplyStartUrl(true);  // its closure waits on the runtime's queue
    Window->CancelPendingLogin();
    ASSERT_GT(Runtime.PendingTaskCount(), 0u);
    Window.reset();
    Runtime.RunPendingTasks();
    EXPECT_EQ(main->LoadedUrls().size(), loaded);
    EXPECT_EQ(main->Reloads(), 0);
}

}  // namespace
}  // namespace lorivan::main::testing
