// The online session in real headless Chromium against the substitute web mail server:
// automatic login from stored settings, login-form variants left alone, the background
// login after "SYNC_AUTH", the automatic switch after a 503, message windows from the
// mailbox page, external links of a message window, stale preview tokens, and a scan of
// everything written for the test password.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/PreviewLinks.h"
#include "main/Messages.h"
#include "main/OnlineSession.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/linux/LinuxPlatform.h"
#include "settings/Settings.h"
#include "tests/webmail/WebmailProcess.h"

namespace lorivan::session::test {
namespace {

using nlohmann::json;
using platform::BrowserId;
using platform::BrowserPtr;
using platform::FramePtr;

// The shell seam records links instead of starting a browser.
class TRecordingSystem final : public platform::ISystem {
public:
    // Keeps a reference and no ownership; the wrapped system must live as long as calls go through
    // this one.
    explicit TRecordingSystem(platform::ISystem& inner) : FInner(inner) {}
    std::unique_ptr<platform::INamedEvent> CreateNamedEvent(const std::string& n) override { return FInner.CreateNamedEvent(n); }
    // Reports success without starting anything. The lock is needed because the session may call
    // this on the runtime's UI thread while the test thread reads the list.
    bool ShellOpen(const std::string& target) override {
        std::lock_guard lock(FLock);
        FOpened.push_back(target);
        return true;
    }
    // Fixed answers here and for the mouse button keep the tests independent of the machine's
    // network and input.
    bool IsConnected() override { return true; }
    std::uint64_t TickCount64() override { return FInner.TickCount64(); }
    bool LeftMouseButtonDown() override { return false; }
    std::string ApplicationFolder() override { return FInner.ApplicationFolder(); }
    std::string LocalAppDataFolder() override { return FInner.LocalAppDataFolder(); }
    // Returns a copy made under the lock, so a test can go through it while further links arrive.
    std::vector<std::string> Opened() {
        std::lock_guard lock(FLock);
        return FOpened;
    }

private:
    platform::ISystem& FInner;
    std::mutex FLock;
    std::vector<std::string> FOpened;
};

// Stands in for the main window. Posted messages are just recorded, so no timer runs because of
// them, while queued work is kept until the test thread calls RunWindowQueue.
class THost final : public main::ISessionHost {
public:
    void Post(uint32_t message, intptr_t wParam) override {
        std::lock_guard lock(FLock);
        FPosted.emplace_back(message, wParam);
    }
    void QueueToWindow(std::function<void()> work) override {
        std::lock_guard lock(FLock);
        FQueued.push_back(std::move(work));
    }
    std::string HubDataFolder() override { return DataFolder; }
    std::string HubDefaultDataFolder() override { return DataFolder; }
    bool HubAvailable() override { return true; }
    // The test thread plays the window thread.
    void RunWindowQueue() {
        std::vector<std::function<void()>> work;
        {
            // The queue is swapped out under the lock and run after the lock is released. Work
            // that queues more work would otherwise lock the same mutex twice and hang; what it
            // adds waits for the next call.
            std::lock_guard lock(FLock);
            work.swap(FQueued);
        }
        for (auto& w : work) w();
    }
    std::string DataFolder;

private:
    std::mutex FLock;
    std::vector<std::pair<uint32_t, intptr_t>> FPosted;
    std::vector<std::function<void()>> FQueued;
};

// The main component's events go to the session, as in the main window; process messages
// are counted on the way.
class TMainClient final : public platform::IBrowserClient {
public:
    // Not owned, and used without a null check, so SetUp fills it before it creates the component
    // that sends the events.
    main::TOnlineSession* Session = nullptr;
    // Sees every navigation first, on the runtime's UI thread (a test looks at the pages then).
    std::function<void(const BrowserPtr&, const FramePtr&, const platform::TBrowseRequest&)> Watch;
    void OnAfterCreated(const BrowserPtr& b) override {
        // The first browser that is not a pop-up becomes the main one. Pop-ups, and any browser
        // created while a main one is known, go to the session as message windows.
        if (Session->MainId() == 0 && !b->IsPopup()) Session->MainCreated(b);
        else Session->OnPopupCreated(b);
    }
    void OnBeforeClose(const BrowserPtr& b) override { Session->OnBrowserClosed(b); }
    bool OnBeforeBrowse(const BrowserPtr& b, const FramePtr& f, const platform::TBrowseRequest& r) override {
        // Watch just looks on: the session alone decides whether the navigation is cancelled.
        if (Watch) Watch(b, f, r);
        return Session->OnBeforeBrowse(b, f, r);
    }
    void OnAddressChange(const BrowserPtr& b, const FramePtr& f, const std::string& u) override {
        Session->OnAddressChange(b, f, u);
    }
    void OnLoadEnd(const BrowserPtr& b, const FramePtr& f, int s) override { Session->OnLoadEnd(b, f, s); }
    void OnLoadError(const BrowserPtr& b, const FramePtr& f, int c, const std::string&, const std::string& u) override {
        Session->OnLoadError(b, f, c, u);
    }
    void OnTitleChange(const BrowserPtr& b, const std::string& t) override { Session->OnDetailTitle(b, t); }
    bool OnProcessMessageReceived(const BrowserPtr& b, const FramePtr& f, const platform::TProcessMessage& m) override {
        {
            std::lock_guard lock(FLock);
            // Counted before the session sees it, so the number includes messages that the session
            // turns down. The lock ends before the session is called.
            Messages.push_back(m.Name);
        }
        return Session->OnProcessMessageReceived(b, f, m);
    }
    bool OnBeforePopup(const BrowserPtr& o, const FramePtr& f, const platform::TPopupRequest& r,
                       platform::TPopupWindow& w) override {
        return Session->OnBeforePopup(o, f, r, w, false);
    }
    void OnBeforePopupAborted(const BrowserPtr& o, int id) override { Session->OnBeforePopupAborted(o, id); }
    int CountMessages(const std::string& name) {
        std::lock_guard lock(FLock);
        return static_cast<int>(std::count(Messages.begin(), Messages.end(), name));
    }

private:
    std::mutex FLock;
    std::vector<std::string> Messages;
};

std::string MakeTemp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-session-chromium-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// One substitute server, one Chromium and one user's settings store for the whole suite.
struct TWorld {
    std::string Temp;
    std::unique_ptr<webmail::test::TWebmailProcess> Server;
    std::unique_ptr<platform::linux_::TLinuxPlatform> Linux;
    std::unique_ptr<TRecordingSystem> System;
    std::unique_ptr<platform::IBrowserRuntime> Runtime;
    std::string StartUrl;
    std::string ServerState;
};
// Made and deleted by the suite functions below, so that the order in which the server, the
// platform and Chromium end is written out there and not left to static destruction.
TWorld* World = nullptr;

// Shares one server, one Chromium and one settings store between the tests, and gives every test
// its own session, component and hidden main browser. The session's state belongs to the runtime's
// UI thread, so tests reach it through OnUi or a WaitUntil condition, while the test thread also
// plays the window thread. Cookies and server state outlive a test, which is why SetUp and
// TearDown reset the server.
class SessionChromium : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        World = new TWorld;
        World->Temp = MakeTemp();
        // The folders and the variables that name them come before the platform and the runtime
        // are made, so that what these write lands below the temporary folder, where the scan at
        // the end finds it.
        for (const char* folder : {"config", "data", "local"}) std::filesystem::create_directories(World->Temp + "/" + folder);
        ::setenv("XDG_CONFIG_HOME", (World->Temp + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (World->Temp + "/data").c_str(), 1);
        ::setenv("LOCALAPPDATA", (World->Temp + "/local").c_str(), 1);
        ::setenv("LORIVAN_KEYSTORE", "file", 1);
        World->Server = std::make_unique<webmail::test::TWebmailProcess>();
        World->ServerState = World->Server->StateDir();
        World->StartUrl = World->Server->Origin() + "/ps/";
        World->Linux = platform::linux_::MakeLinuxPlatform();
        World->System = std::make_unique<TRecordingSystem>(*World->Linux->Platform().System);

        // The demo account goes through the real settings store: sealed login, registry file.
        auto& p = World->Linux->Platform();
        settings::TStartupSettings stored;
        stored.Url = World->StartUrl;
        // The sealing takes the address as well as the login, so the address must be set first.
        stored.ProtectedLogin = settings::ProtectLogin(*p.DataProtection, stored.Url, {"demo", World->Server->Password()});
        stored.StartupMode = settings::TMailerStartupMode::msOnline;
        // Must be saved before the first test, because Stored() reads the settings back from this
        // registry.
        stored.Save(*p.Registry);

        platform::cdp::TCdpRuntimeOptions options;
        options.Headless = true;
        // The server's ready message carries the hash of its certificate key, with which Chromium
        // accepts a certificate that no public authority has signed.
        options.TrustedSpkiHash = World->Server->Ready().at("spki");
        options.HostResolverRules = World->Server->Ready().at("host_resolver_rules").get<std::string>() +
                                    ",MAP * ~NOTFOUND,EXCLUDE 127.0.0.1";
        options.LogFile = World->Temp + "/chromium.log";
        World->Runtime = platform::cdp::CreateCdpRuntime(options);
        // Set before Start, so that the first page already finds the preview functions.
        World->Runtime->SetRendererHook([](platform::IRendererContext& context) { desktop::RegisterPreviewFunctions(context); });
        platform::TRuntimeSettings runtimeSettings;
        runtimeSettings.CacheFolder = World->Temp + "/local/LorivanCEF/Chromium";
        runtimeSettings.Locale = "cs";
        ASSERT_TRUE(World->Runtime->Start(runtimeSettings));
    }

    // The order matters: Chromium ends first so that its profile and log are written out, then the
    // files are searched, and the server, the platform and the folder go last.
    static void TearDownTestSuite() {
        World->Runtime->Shutdown();
        World->Runtime.reset();
        // Copied now, while the server that knows it still exists.
        const std::string password = World->Server->Password();
        // Every file written for the test (settings, key, Chromium profile and log, server
        // state and log) is searched for the password, before anything is removed.
        int files = 0;
        std::vector<std::string> found;
        for (const std::string& root : {World->Temp, World->ServerState}) {
            // With an error code a folder that cannot be read ends its loop instead of throwing
            // out of the clean-up.
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                std::ifstream in(it->path(), std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                ++files;
                // The bytes are compared as they are, so the password is also found inside binary
                // files, though not in an encoded form.
                if (bytes.str().find(password) != std::string::npos) found.push_back(it->path().string());
            }
        }
        // A scan that saw hardly any files would find nothing and pass, so a minimum number is
        // required.
        EXPECT_GT(files, 3);
        EXPECT_TRUE(found.empty()) << "the test password was found in " << found.front();
        World->Server.reset();
        World->Linux.reset();
        std::error_code ec;
        std::filesystem::remove_all(World->Temp, ec);
        delete World;
        World = nullptr;
    }

protected:
    // Builds the parts in the order of their dependence: the session, the client that points to
    // it, the component that reports to the client, and then the component is handed back to the
    // session. The browser is created last, because its first event already needs all of them.
    void SetUp() override {
        ASSERT_TRUE(World && World->Runtime);
        Host.DataFolder = World->Temp + "/local/LorivanCEF/OfflineV1/test";
        std::filesystem::create_directories(Host.DataFolder);
        auto& p = World->Linux->Platform();
        Session = std::make_unique<main::TOnlineSession>(*World->Runtime, Host, *p.DataProtection, *World->System);
        Client.Session = Session.get();
        Component = World->Runtime->CreateComponent(Client);
        Session->SetMainComponent(Component.get());
        Session->CreateSessionComponent(0);
        // The server is shared, so logins and faults left by an earlier test are removed;
        // otherwise an old cookie could still open the mailbox without a login.
        World->Server->Control("POST", "/sessions/expire");
        World->Server->Control("DELETE", "/faults");
        platform::TCreateBrowserParams params;
        params.Hidden = true;
        params.Bounds = {0, 0, 1200, 900};
        ASSERT_TRUE(Component->CreateBrowser(params));
        // The main browser is known to the session only after its creation event has arrived on
        // the UI thread.
        ASSERT_TRUE(WaitUntil([&] { return Session->MainId() != 0; }));
    }
    // Goes the opposite way to SetUp. The browsers close first and the wait lets their closing
    // events reach the session, which the client calls through a plain pointer. The session is
    // therefore destroyed last, after the component that sends those events.
    void TearDown() override {
        OnUi([&] {
            Component->CloseAllBrowsers();
            return 0;
        });
        WaitUntil([&] { return Component->BrowserCount() == 0; }, 5000);
        OnUi([&] {
            Session->DestroySessionComponent();
            return 0;
        });
        Component.reset();
        OnUi([&] {
            Session.reset();
            return 0;
        });
        // The chosen login form stays on the server until it is changed, so the next test gets the
        // standard one back.
        World->Server->Control("POST", "/login", {{"variant", "standard"}});
    }

    // Runs `work` on the runtime's UI thread and waits for its result.
    template <class F>
    auto OnUi(F work) -> decltype(work()) {
        using R = decltype(work());
        // The task and this function share the promise, so it survives until the task has finished
        // with it even if the wait here ends first. The work is captured by reference, which holds
        // because this function does not return before the work has run. It must return a value:
        // set_value would not compile with a void result, hence the lambdas that return 0.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        World->Runtime->PostTask([promise, &work] { promise->set_value(work()); });
        // Blocks the caller, so this must not be called on the UI thread: the posted task could
        // never run there while the thread waits for it.
        return future.get();
    }
    // The condition is checked on the UI thread and may therefore read the session directly, but
    // must not call OnUi or WaitUntil itself. Between two checks the test thread runs the window
    // queue; without that, work the session has queued for its window would never happen. A
    // time-out gives false.
    bool WaitUntil(std::function<bool()> condition, int timeoutMs = 15000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (OnUi([&] { return condition(); })) return true;
            Host.RunWindowQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    BrowserPtr Main() { return Component->FindBrowser(Session->MainId()); }
    // Empty while there is no main browser or it has no main frame, so it can be polled during a
    // start.
    std::string MainUrl() {
        auto browser = Main();
        auto frame = browser ? browser->MainFrame() : nullptr;
        return frame ? frame->Url() : std::string();
    }
    // Evaluates in the page and waits for a promise to settle. A null value comes back for a
    // failed call, a script exception and an undefined result alike, so expressions should return
    // something definite when the difference matters.
    json Eval(BrowserId id, const std::string& expression, bool gesture = false) {
        std::string error;
        json reply = platform::cdp::CoreOf(*World->Runtime)
                         ->CallOnBrowser(id, "Runtime.evaluate",
                                         {{"expression", expression}, {"returnByValue", true},
                                          {"awaitPromise", true}, {"userGesture", gesture}},
                                         &error);
        if (!error.empty() || reply.contains("exceptionDetails") || !reply.contains("result")) return json();
        return reply["result"].value("value", json());
    }
    bool Click(BrowserId id, const std::string& selector) {
        // Scrolls the element to the middle and takes the centre of its box, because mouse events
        // need coordinates inside the view. Dumping the selector as JSON quotes it as a script
        // string. With no matching element the script returns null and the click reports false.
        json at = Eval(id, "(() => { const e = document.querySelector(" + json(selector).dump() +
                               "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                               " const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
        if (!at.is_array()) return false;
        std::string error;
        // Sent as browser input and not as a script's click(), so the page sees a real user
        // gesture.
        for (const char* type : {"mousePressed", "mouseReleased"})
            platform::cdp::CoreOf(*World->Runtime)
                ->CallOnBrowser(id, "Input.dispatchMouseEvent",
                                {{"type", type}, {"x", at[0]}, {"y", at[1]}, {"button", "left"}, {"clickCount", 1}},
                                &error);
        return error.empty();
    }
    settings::TStartupSettings Stored() {
        return settings::LoadStartupSettings(*World->Linux->Platform().Registry, "/usr/lib/chromium/locales/");
    }
    void Apply(bool attemptLogin, bool automatic = false, settings::TStartupSettings s = {}) {
        // Settings without an address stand for the stored ones.
        if (s.Url.empty()) s = Stored();
        main::TApplyClosure closure{attemptLogin, false, automatic, s};
        OnUi([&] {
            Session->RunApply(closure);
            return 0;
        });
    }
    std::string Mailbox() { return World->Server->Origin() + "/ps/plugin-email-klient-schranka.php"; }
    // Logged in automatically: the mailbox page is shown and bound.
    void LogIn() {
        // A failed ASSERT leaves just this helper and not the test that called it, so the steps of
        // the test after it still run.
        Apply(true);
        ASSERT_TRUE(WaitUntil([&] {
            auto* doc = Session->Document(Session->MainId());
            return MainUrl() == Mailbox() && doc && !doc->Token.empty();
        })) << MainUrl();
        // A bound document comes first and readiness later: the token is there before the page has
        // reported that the mailbox can be used.
        ASSERT_TRUE(WaitUntil([&] { return Session->Document(Session->MainId())->MailboxReady; }));
    }

    // Members are destroyed in reverse order, so even without TearDown the component goes before
    // the session, and the session before the client and the host it was built with.
    THost Host;
    TMainClient Client;
    std::unique_ptr<main::TOnlineSession> Session;
    std::unique_ptr<platform::IBrowserComponent> Component;
};

TEST_F(SessionChromium, OpensTheWebMailLoggedInFromStoredSettings) {
    LogIn();
    EXPECT_EQ(OnUi([&] { return Session->Login().State(); }), main::TLoginState::lsIdle);
    // The parentheses make the script engine read the braces as an object and not as a block.
    const json facts = Eval(Main()->Identifier(),
                            "({rows: document.querySelectorAll('#ek-seznam a[data-ek-zprava]').length,"
                            " native: window.VantorelleLorivanNativeMessagePopup === true,"
                            " wrapped: typeof window.ekMailBrowserWindow.open.__lorivanOriginal === 'function'})");
    EXPECT_EQ(facts, json({{"rows", 50}, {"native", true}, {"wrapped", true}}));
    // Exactly one session on the server: the form was sent once.
    EXPECT_EQ(World->Server->Control("GET", "/state")["sessions"], 1);
}

TEST_F(SessionChromium, LeavesLoginFormVariantsAlone) {
    for (const char* variant : {"two-passwords", "new-password", "get-form", "foreign-action", "two-forms"}) {
        // Without this a cookie from an earlier login could skip the form that the case is about.
        World->Server->Control("POST", "/sessions/expire");
        World->Server->Control("POST", "/login", {{"variant", variant}});
        Apply(true);
        ASSERT_TRUE(WaitUntil([&] { return Session->Login().State() == main::TLoginState::lsScriptInjected; }))
            << variant;
        // The login script runs at once when it arrives, before this later script; a form
        // it sent would have asked the host before the page's fetch that follows comes back.
        EXPECT_EQ(Eval(Main()->Identifier(), "fetch('/ps/plugin-email-klient-lorivan.js', {cache: 'no-store'}).then((r) => r.ok)"),
                  json(true))
            << variant;
        EXPECT_EQ(MainUrl(), World->StartUrl) << variant;
        // The state stays at the injected script because no POST has followed; a sent form would
        // have moved it on.
        EXPECT_EQ(OnUi([&] { return Session->Login().State(); }), main::TLoginState::lsScriptInjected) << variant;
        // Looks at all inputs, hidden ones too, so a form that was filled and not sent is noticed
        // as well.
        const json filled = Eval(Main()->Identifier(),
                                 "Array.from(document.querySelectorAll('input')).some((i) => i.value !== '')");
        EXPECT_EQ(filled, false) << variant;
        EXPECT_EQ(World->Server->Control("GET", "/state")["sessions"], 0) << variant;
    }
    // The older form without autocomplete hints is still recognised by its words.
    World->Server->Control("POST", "/login", {{"variant", "legacy"}});
    LogIn();
}

TEST_F(SessionChromium, LogsInAgainInTheBackgroundAfterSyncAuth) {
    LogIn();
    const BrowserId main = Main()->Identifier();
    // Replaces the page's synchronisation with a recorder of the reasons it is called with. The
    // closing "true" gives the evaluation a plain value to return.
    Eval(main, "window.Vantorelle.offline = {sync(a) { (window.__reasons ||= []).push(a.reason); }}; true");
    // Takes the first login's session away, so the single session counted further down must come
    // from the background login.
    World->Server->Control("POST", "/sessions/expire");
    OnUi([&] {
        Session->StartSessionLogin();
        return 0;
    });
    EXPECT_TRUE(OnUi([&] { return Session->SessionLive(); }));
    ASSERT_TRUE(WaitUntil([&] { return !Session->SessionLive(); }, 20000));
    ASSERT_TRUE(WaitUntil([&] {
        // The reasons are joined with commas, so equality also shows that the page was told once
        // and not several times.
        return Eval(main, "(window.__reasons || []).join()") == json("reauthenticated");
    }));
    EXPECT_EQ(World->Server->Control("GET", "/state")["sessions"], 1);
    // The main page's cookies are the session browser's: the mailbox answers without a login.
    const json answer = Eval(main, "fetch(location.href, {credentials: 'same-origin'}).then((r) => r.url)");
    // The address of a response is the one after redirects, so it would differ if the request had
    // been sent on to the login page.
    EXPECT_EQ(answer, Mailbox());
    // A second request within five minutes starts nothing.
    OnUi([&] {
        Session->StartSessionLogin();
        return 0;
    });
    EXPECT_FALSE(OnUi([&] { return Session->SessionLive(); }));
}

TEST_F(SessionChromium, AnAutomaticStartAgainstA503SwitchesToTheLocalMail) {
    // One page request gets the 503 and a second would be answered normally, so ending up on the
    // local page shows that the first answer was enough.
    World->Server->Control("POST", "/faults", {{"kind", "unavailable"}, {"target", "page"}, {"count", 1}});
    Apply(true, true);
    ASSERT_TRUE(WaitUntil([&] { return MainUrl() == World->Server->Origin() + "/ps/posta-offline/index.html"; }))
        << MainUrl();
    EXPECT_FALSE(OnUi([&] { return Session->AutoOpening(); }));
    EXPECT_EQ(OnUi([&] { return Session->Login().State(); }), main::TLoginState::lsIdle);
}

TEST_F(SessionChromium, MessageWindowsOpenByKeyAndLinksGoToTheShell) {
    LogIn();
    const BrowserId main = Main()->Identifier();
    // Builds the account and message in the same "account/message" form as a document's key, so
    // that the two can be compared.
    const json link = Eval(main, "(() => { const a = document.querySelector('#ek-seznam a[data-ek-zprava]');"
                                 " return a.dataset.ekUcet + '/' + a.dataset.ekZprava; })()");
    ASSERT_TRUE(link.is_string());
    ASSERT_TRUE(Click(main, "#ek-seznam a[data-ek-zprava]"));
    BrowserId popup = 0;
    ASSERT_TRUE(WaitUntil([&] {
        // Two documents are the main page and one message window. The window's number is not known
        // beforehand, so the numbers below 64 are tried; Document gives null for those without a
        // document.
        if (Session->DocumentCount() != 2) return false;
        for (BrowserId id = 1; id < 64; ++id) {
            auto* doc = Session->Document(id);
            if (doc && doc->IsDetail() && !doc->Token.empty()) {
                popup = id;
                return doc->MessageKey == link.get<std::string>();
            }
        }
        return false;
    }));
    // A second click on the same message brings its window forward and opens no other.
    const int focusBefore = Client.CountMessages(desktop::kFocusMessage);
    ASSERT_TRUE(Click(main, "#ek-seznam a[data-ek-zprava]"));
    ASSERT_TRUE(WaitUntil([&] { return Client.CountMessages(desktop::kFocusMessage) > focusBefore; }));
    // Another message opens a window of its own after that click: a second window for the
    // first message would have been asked for before it.
    ASSERT_EQ(Eval(main, "(() => { const links = document.querySelectorAll('#ek-seznam a[data-ek-zprava]');"
                         " if (links.length < 2) return false; links[1].id = 'lv-dalsi'; return true; })()"),
              json(true));
    ASSERT_TRUE(Click(main, "#lv-dalsi"));
    ASSERT_TRUE(WaitUntil([&] { return Session->DocumentCount() == 3; })) << Session->DocumentCount();
    // Three documents alone could also be two windows of the first message, so the windows with
    // its key are counted too.
    EXPECT_EQ(OnUi([&] {
        int sameKey = 0;
        for (BrowserId id = 1; id < 64; ++id)
            if (auto* doc = Session->Document(id); doc && doc->MessageKey == link.get<std::string>()) ++sameKey;
        return sameKey;
    }), 1);

    // A link in the message's preview goes to the desktop's default browser.
    ASSERT_TRUE(WaitUntil([&] {
        auto* doc = Session->Document(popup);
        return doc && !doc->Token.empty();
    }));
    ASSERT_TRUE(WaitUntil([&] {
        // The binding can be there before the preview is drawn, so both the function and the
        // element that takes the test link are waited for.
        return Eval(popup, "typeof window.VantorelleLorivanOpenPreviewLink === 'function' && !!document.querySelector('.ek-nahled')") == json(true);
    }));
    // Puts a link of the test's own into the preview, with a query, to see that the address
    // reaches the desktop unchanged.
    Eval(popup, "(() => { const a = document.createElement('a'); a.id = 'lv-odkaz';"
                " a.href = 'https://www.example.org/odkaz?x=1'; a.textContent = 'odkaz';"
                " document.querySelector('.ek-nahled').prepend(a); return true; })()");
    ASSERT_TRUE(Click(popup, "#lv-odkaz"));
    ASSERT_TRUE(WaitUntil([&] { return !World->System->Opened().empty(); }));
    EXPECT_EQ(World->System->Opened().back(), "https://www.example.org/odkaz?x=1");
}

TEST_F(SessionChromium, AStaleTokensPreviewCallDoesNothing) {
    LogIn();
    const BrowserId main = Main()->Identifier();
    // Copied as a string on the UI thread, because the reload replaces the token in the document.
    const std::string stale = OnUi([&] { return Session->Document(main)->Token; });
    OnUi([&] {
        Main()->Reload();
        return 0;
    });
    ASSERT_TRUE(WaitUntil([&] {
        auto* doc = Session->Document(main);
        // A filled token is not enough: just after the reload the old one may still be there.
        return doc && !doc->Token.empty() && doc->Token != stale;
    }));
    const std::string fresh = OnUi([&] { return Session->Document(main)->Token; });
    // The recorder is shared by the suite and may hold links of earlier tests, so only entries
    // after this count are compared.
    const std::size_t before = World->System->Opened().size();
    const std::string call = "window.__lorivanSendPreviewLink(";
    // Without a user gesture (the new document has had none) the page function itself refuses.
    EXPECT_EQ(Eval(main, call + json(fresh).dump() + ", 'https://www.example.org/timer')", false), json(false));
    // These two are refused in the page itself: an address with a space in it, and a token that is
    // one character short.
    EXPECT_EQ(Eval(main, call + json(fresh).dump() + ", 'https://www.example.org/a b')", true), json(false));
    EXPECT_EQ(Eval(main, call + json(fresh.substr(1)).dump() + ", 'https://www.example.org/')", true), json(false));
    // The page function returns true for the old token as well, since it cannot tell that token
    // from the current one. That answer means sent and not opened; the host turns the link down.
    EXPECT_EQ(Eval(main, call + json(stale).dump() + ", 'https://www.example.org/stale')", true), json(true));
    EXPECT_EQ(Eval(main, call + json(fresh).dump() + ", 'https://www.example.org/fresh')", true), json(true));
    // A frame inside the mailbox page has no preview functions at all.
    EXPECT_EQ(Eval(main, "new Promise((resolve) => { const f = document.createElement('iframe');"
                         " f.onload = () => resolve(typeof f.contentWindow.__lorivanSendPreviewLink);"
                         " f.src = location.href; document.body.append(f); })"),
              json("undefined"));
    // The stale call went before the fresh one and the host takes them in order: once the
    // fresh link is open, the stale one was already turned down.
    ASSERT_TRUE(WaitUntil([&] { return World->System->Opened().size() > before; }));
    // Runs what is still queued, so that a link opened late would show up in the list too.
    Host.RunWindowQueue();
    const auto opened = World->System->Opened();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()),
              std::vector<std::string>{"https://www.example.org/fresh"});
}

// Site isolation: every page of the main browser carries a frame of another site (the web
// mail's own login page, by the server's address), which runs in a renderer of its own.
// The automatic login and the preview functions work as before; the frame's login form
// is never filled and the frame has none of the host's functions.
TEST_F(SessionChromium, AFrameOfAnotherSiteGetsNeitherTheLoginNorTheHostsFunctions) {
    const std::string origin = World->Server->Origin();
    const std::string foreign = "https://127.0.0.1:" + origin.substr(origin.rfind(':') + 1) + "/ps/";
    const BrowserId main = Main()->Identifier();
    auto core = platform::cdp::CoreOf(*World->Runtime);
    std::string error;
    // Registered before the login, so that the pages loaded from then on carry the frame. The
    // check for the top window keeps the frame from adding a frame to itself again and again.
    core->CallOnBrowser(main, "Page.addScriptToEvaluateOnNewDocument",
                        {{"source", "if (window === window.top) addEventListener('DOMContentLoaded', () => {"
                                    " const f = document.createElement('iframe'); f.id = 'lv-foreign';"
                                    " f.src = " + json(foreign).dump() + "; document.body.append(f); });"}},
                        &error);
    ASSERT_TRUE(error.empty()) << error;
    // What the foreign frame shows, read in its own renderer.
    auto look = [&](const std::string& expression) -> json {
        auto browser = Main();
        if (!browser) return json();
        for (auto& frame : browser->Frames()) {
            // True for addresses that do not begin with the foreign one, so all other frames are
            // passed over.
            if (frame->Url().rfind(foreign, 0) != 0) continue;
            // A frame in the page's own renderer would make the test meaningless. The text
            // returned here is not an object, so the checks fail and show it.
            if (!core->IsOutOfProcessFrame(main, frame->Identifier())) return "in the page's renderer";
            std::string failure;
            json reply = core->CallOnFrame(main, frame->Identifier(), "Runtime.evaluate",
                                           {{"expression", expression}, {"returnByValue", true}}, &failure, 5000);
            return reply.contains("result") ? reply["result"].value("value", json()) : json();
        }
        return json();
    };
    // Hidden and submit inputs may have values of their own from the page, so they are left out
    // and the rest must be empty.
    const std::string fields = "[...document.querySelectorAll('input:not([type=hidden]):not([type=submit])')]"
                               ".map((i) => i.name + '=' + i.value)";
    // At the moment the filled login form of the page is posted, the frame's form is
    // untouched.
    std::mutex lock;
    std::vector<json> atPost;
    // Runs on the UI thread before the session decides about the navigation, so the page still
    // shows its filled form. It must not use OnUi, which would wait for this same thread; the
    // result is read on the test thread, hence the lock.
    Client.Watch = [&](const BrowserPtr& b, const FramePtr& f, const platform::TBrowseRequest& r) {
        if (b->Identifier() != main || !f->IsMain() || r.Method != "POST") return;
        json seen = look("({fields: " + fields + ", form: !!document.querySelector('input[type=password]')})");
        std::lock_guard guard(lock);
        atPost.push_back(seen);
    };
    LogIn();
    // The function refers to local variables of this test, so it is taken out before they go and
    // before later navigations.
    Client.Watch = nullptr;
    {
        std::lock_guard guard(lock);
        ASSERT_FALSE(atPost.empty()) << "the login form was never posted";
        const json& seen = atPost.front();
        ASSERT_TRUE(seen.is_object()) << seen.dump();
        EXPECT_TRUE(seen["form"].get<bool>()) << "the frame shows the login form";
        for (const auto& field : seen["fields"]) {
            const std::string text = field.get<std::string>();
            // An entry reads "name=value"; the part from the equals sign on is just "=" when the
            // field is empty.
            EXPECT_EQ(text.substr(text.find('=')), "=") << "filled in the frame: " << text;
        }
    }
    // The mailbox page (logged in, bound, ready) has its frame of another site as well;
    // the frame has no host function and no trace of the hook.
    json host;
    ASSERT_TRUE(WaitUntil([&] {
        // The mailbox page has a new frame, so the loading state is read together with the names,
        // and the result counts only once that frame has loaded.
        host = look("({preview: typeof window.__lorivanSendPreviewLink, focus: typeof window.__lorivanFocusMessage,"
                    " ready: typeof window.__lorivanDesktopReady, open: typeof window.VantorelleLorivanOpenPreviewLink,"
                    " channel: typeof window.VantorelleLorivanOffline,"
                    " names: Object.getOwnPropertyNames(window).filter((n) => n.startsWith('__lv')),"
                    " loaded: document.readyState === 'complete'})");
        return host.is_object() && host.value("loaded", false);
    })) << host.dump();
    EXPECT_EQ(host, json({{"preview", "undefined"}, {"focus", "undefined"}, {"ready", "undefined"},
                          {"open", "undefined"}, {"channel", "undefined"}, {"names", json::array()},
                          {"loaded", true}}));
    // The counterpart to the checks above: the function does exist in the page, so its absence in
    // the frame means something.
    EXPECT_EQ(Eval(main, "typeof window.__lorivanSendPreviewLink"), "function");

    // A message opens in a window of its own from that page, as without the frame.
    ASSERT_TRUE(Click(main, "#ek-seznam a[data-ek-zprava]"));
    // Waits for a message window that is bound as well, since a window without a token has not
    // been accepted by the session yet.
    EXPECT_TRUE(WaitUntil([&] {
        for (BrowserId id = 1; id < 64; ++id)
            if (auto* doc = Session->Document(id); doc && doc->IsDetail() && !doc->Token.empty()) return true;
        return false;
    }));
}

}  // namespace
}  // namespace lorivan::session::test
