// A session on the fakes: the fake runtime, data protection and system, and a host that
// records what the session asks of the main window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "main/OnlineSession.h"
#include "tests/fakes/FakeRuntime.h"
#include "tests/fakes/FakeSystem.h"

namespace lorivan::session::test {

inline const std::string kOrigin = "https://posta.example.cz";
// Built from kOrigin during start-up, so kOrigin has to stay above the constants that use it.
inline const std::string kStartUrl = kOrigin + "/ps/";
inline const std::string kMailbox = kOrigin + "/ps/plugin-email-klient-schranka.php";
// Shares its origin with the online pages, so comparing origins alone cannot tell this address
// from kMailbox; the path has to decide.
inline const std::string kLocal = kOrigin + "/ps/posta-offline/index.html";
// The quote would end a string literal, the closing tag would end an inline script, and U+2028
// counts as a line end in older JavaScript grammars. A login pasted into a script without escaping
// therefore breaks visibly.
inline const std::string kPassword = "Heslo\"</script>\u2028x";

// A message window's host as the toolkit would make it: records what the document asks.
struct TFakeHostWindow final : desktop::IMessageHostWindow {
    // Held by shared pointer both here and in the host's HostWindows, so a test can still read it
    // after the window itself is gone.
    struct TLog {
        int Shown = 0, Activated = 0;
        std::string Title;
        bool Destroyed = false;
        desktop::TMessageHostPlan Plan;
    };
    // The log must not be null: the destructor and the recording methods dereference it without a
    // check.
    TFakeHostWindow(platform::NativeWindow handle, std::shared_ptr<TLog> log) : FHandle(handle), Log(std::move(log)) {}
    ~TFakeHostWindow() override { Log->Destroyed = true; }
    platform::NativeWindow Handle() const override { return FHandle; }
    platform::TRect ClientRect() const override { return {0, 0, 1000, 760}; }
    void Show() override { ++Log->Shown; }
    void Activate() override { ++Log->Activated; }
    void SetTitle(const std::string& title) override { Log->Title = title; }
    platform::NativeWindow FHandle;
    std::shared_ptr<TLog> Log;
};

class TRecordingHost final : public main::ISessionHost {
public:
    // With UseHostWindows, message windows get fake host windows (handles from 0x900001).
    desktop::TMessageHostFactory MessageHosts() override {
        // An empty function means there is no factory. The flag is read when the factory is asked
        // for, so changing it later does not affect one already handed out.
        if (!UseHostWindows) return {};
        // Captures the host by pointer, so the host must outlive each copy of the factory.
        return [this](const desktop::TMessageHostPlan& plan) -> std::unique_ptr<desktop::IMessageHostWindow> {
            // Read on each call, unlike UseHostWindows, so a test can start refusing midway. A
            // refusal adds no log and uses up no handle.
            if (RefuseHostWindows) return nullptr;
            auto log = std::make_shared<TFakeHostWindow::TLog>();
            log->Plan = plan;
            // Must come before the handle is computed from the size: the first window then sees
            // size 1 and gets 0x900001, the third 0x900003. Logs of destroyed windows stay in the
            // list, so handles are not reused.
            HostWindows.push_back(log);
            return std::make_unique<TFakeHostWindow>(0x900000 + platform::NativeWindow(HostWindows.size()), log);
        };
    }
    bool UseHostWindows = false, RefuseHostWindows = false;
    std::vector<std::shared_ptr<TFakeHostWindow::TLog>> HostWindows;

    // Only records the message; nothing is delivered, so a test that needs its effect has to call
    // the session itself.
    void Post(uint32_t message, intptr_t wParam) override { Posted.emplace_back(message, wParam); }
    // Work waits here until the test calls RunWindowQueue, which lets a test look at the state
    // before and after it runs.
    void QueueToWindow(std::function<void()> work) override { Queued.push_back(std::move(work)); }
    bool Closing() const override { return IsClosing; }
    bool ClosingDetails() const override { return IsClosingDetails; }
    platform::TRect WorkArea() override { return Area; }
    int Dpi() override { return ScreenDpi; }
    void Warn(const std::string& text) override { Warnings.push_back(text); }
    bool HubReceive(const platform::BrowserPtr&, const platform::FramePtr&,
                    const platform::TProcessMessage& message, const std::string& key) override {
        // Any other name is reported as not handled and leaves no trace in HubKeys.
        if (message.Name != "Lorivan.OfflineV1") return false;
        HubKeys.push_back(key);
        return true;
    }
    void HubForget(platform::BrowserId id) override { HubForgotten.push_back(id); }
    std::string HubDataFolder() override { return DataFolder; }
    std::string HubDefaultDataFolder() override { return DefaultDataFolder; }
    bool HubAvailable() override { return Available; }
    void DragSetOrigin(const std::string& origin) override { DragOrigins.push_back(origin); }
    void DragConfigure(const platform::BrowserPtr& browser, const platform::FramePtr&) override {
        // Keeps the identifier and not the pointer, so the record does not prolong the browser's
        // life.
        DragConfigured.push_back(browser->Identifier());
    }
    void DragForget(platform::BrowserId id) override { DragForgotten.push_back(id); }
    void ClearSyncDisplay() override { ++SyncCleared; }
    void WebPageLoaded(const platform::BrowserPtr&, const platform::FramePtr&) override { ++WebPages; }
    void CheckDetailsClosed() override { ++DetailChecks; }
    void ContinueClosing() override { ++ClosingContinued; }

    // Runs the work queued to the window thread.
    void RunWindowQueue() {
        // The batch is taken out first because work may queue more work, which would otherwise
        // grow the vector while it is being iterated. With two items queued, where the first adds
        // a third, this call runs two and leaves the third for the next call.
        auto work = std::move(Queued);
        Queued.clear();
        for (auto& w : work) w();
    }
    int CountPosted(uint32_t message, intptr_t wParam) const {
        int n = 0;
        // Both values must match; each comparison adds 1 or 0.
        for (auto& [m, w] : Posted) n += (m == message && w == wParam);
        return n;
    }

    bool IsClosing = false, IsClosingDetails = false, Available = true;
    platform::TRect Area{0, 0, 1920, 1040};
    int ScreenDpi = 96;
    std::string DataFolder, DefaultDataFolder;
    std::vector<std::pair<uint32_t, intptr_t>> Posted;
    std::vector<std::function<void()>> Queued;
    std::vector<std::string> Warnings, HubKeys, DragOrigins;
    std::vector<platform::BrowserId> HubForgotten, DragConfigured, DragForgotten;
    int SyncCleared = 0, WebPages = 0, DetailChecks = 0, ClosingContinued = 0;
};

// A main component (the test is its client through the session) with the main browser.
class TSessionRig : public platform::IBrowserClient {
public:
    TSessionRig() : System(Clock), Runtime(Clock), Session(Runtime, Host, Protection, System) {
        // The rig is the component's client, so browser events arrive at the overrides below and
        // go on to the session.
        Component = Runtime.CreateComponent(*this);
        Session.SetMainComponent(Component.get());
        Session.CreateSessionComponent(0x5005);
        // The same component under its fake type, found by its client; the tests use it to fire
        // events and open pop-ups.
        Fake = Runtime.ComponentOf(*this);
        platform::TCreateBrowserParams params;
        Component->CreateBrowser(params);
        // Lets the creation run before the browser is fetched. OnAfterCreated then finds no main
        // browser yet and hands this one to MainCreated.
        Runtime.RunPendingTasks();
        Main = Fake->OwnBrowser();
    }

    // Stored settings with a sealed login for kStartUrl.
    settings::TStartupSettings Settings(settings::TMailerStartupMode mode = settings::TMailerStartupMode::msOnline) {
        settings::TStartupSettings s;
        s.Url = kStartUrl;
        // Url has to be set before this, as the login is sealed for it. Protection is the same
        // object the session was given.
        s.ProtectedLogin = settings::ProtectLogin(Protection, s.Url, {"jana", kPassword});
        s.StartupMode = mode;
        return s;
    }
    void Apply(const settings::TStartupSettings& s, bool attemptLogin = true, bool local = false,
               bool automatic = false) {
        // Filled by position, so the order must follow the fields of TApplyClosure.
        main::TApplyClosure closure{attemptLogin, local, automatic, s};
        Session.RunApply(closure);
    }
    // Opens a pop-up from `opener`'s main frame and lets its creation run.
    std::optional<platform::TPopupWindow> Popup(platform::BrowserId opener, const std::string& target,
                                                bool gesture = true,
                                                platform::TWindowDisposition disposition =
                                                    platform::TWindowDisposition::wdNewPopup) {
        platform::TPopupRequest request;
        // Incremented before use, so the first request has id 1 and no two requests of one rig
        // share an id, which OnBeforePopupAborted relies on to name one.
        request.PopupId = ++NextPopup;
        request.TargetUrl = target;
        request.UserGesture = gesture;
        request.Disposition = disposition;
        auto opened = Fake->OpenPopup(opener, Fake->Browser(opener)->Main(), request);
        Runtime.RunPendingTasks();
        return opened;
    }
    // Needs a non-empty list. If the last pop-up produced no browser, this returns an earlier one,
    // so check the result of Popup first.
    std::shared_ptr<fakes::TFakeBrowser> LastBrowser() const { return Fake->Browsers().back(); }
    std::string LastScript() const {
        auto scripts = Runtime.ExecutedScripts();
        // An empty result means no script has run, or that the last one was empty.
        return scripts.empty() ? std::string() : scripts.back().Code;
    }
    // Shows `url` in `browser` with a full load: before-browse, address, load end.
    bool Navigate(platform::BrowserId id, const std::string& url, int status = 200,
                  platform::TBrowseRequest request = {}) {
        auto browser = Fake->Browser(id);
        // Replaces any Url the caller put in the request; the other fields are passed on as given.
        request.Url = url;
        // True means the navigation was cancelled: the frame keeps its old address, no further
        // events fire, and the caller gets false.
        if (Fake->FireBeforeBrowse(id, browser->Main(), request)) return false;
        // Set before the events, so a handler that reads the frame's address sees the new one.
        browser->Main()->SetUrl(url);
        Fake->FireAddressChange(id, browser->Main(), url);
        Fake->FireLoadEnd(id, browser->Main(), status);
        return true;
    }

    // IBrowserClient: forwards as the main window does.
    void OnAfterCreated(const platform::BrowserPtr& browser) override {
        // A MainId of 0 means there is no main browser yet. A pop-up is never taken as the main
        // one, even then, and once the id is set every further browser goes to OnPopupCreated.
        if (Session.MainId() == 0 && !browser->IsPopup()) Session.MainCreated(browser);
        else Session.OnPopupCreated(browser);
    }
    void OnBeforeClose(const platform::BrowserPtr& browser) override { Session.OnBrowserClosed(browser); }
    bool OnBeforeBrowse(const platform::BrowserPtr& b, const platform::FramePtr& f,
                        const platform::TBrowseRequest& r) override {
        return Session.OnBeforeBrowse(b, f, r);
    }
    void OnAddressChange(const platform::BrowserPtr& b, const platform::FramePtr& f, const std::string& u) override {
        Session.OnAddressChange(b, f, u);
    }
    void OnLoadEnd(const platform::BrowserPtr& b, const platform::FramePtr& f, int s) override { Session.OnLoadEnd(b, f, s); }
    void OnLoadError(const platform::BrowserPtr& b, const platform::FramePtr& f, int code, const std::string&,
                     const std::string& url) override {
        // The error text is dropped; the session gets only the code and the address.
        Session.OnLoadError(b, f, code, url);
    }
    void OnTitleChange(const platform::BrowserPtr& b, const std::string& t) override { Session.OnDetailTitle(b, t); }
    bool OnProcessMessageReceived(const platform::BrowserPtr& b, const platform::FramePtr& f,
                                  const platform::TProcessMessage& m) override {
        return Session.OnProcessMessageReceived(b, f, m);
    }
    bool OnBeforePopup(const platform::BrowserPtr& o, const platform::FramePtr& f, const platform::TPopupRequest& r,
                       platform::TPopupWindow& w) override {
        return Session.OnBeforePopup(o, f, r, w, false);
    }
    void OnBeforePopupAborted(const platform::BrowserPtr& o, int id) override { Session.OnBeforePopupAborted(o, id); }
    bool OnBeforeDownload(const platform::BrowserPtr& b, const platform::TDownloadItem& i,
                          std::shared_ptr<platform::IDownloadCallback> c) override {
        return Session.OnBeforeDownload(b, i, c);
    }

    // Order matters: members are built from top to bottom and destroyed in reverse. Clock precedes
    // the fakes built on it, and Session follows everything its constructor takes. Component goes
    // before Session, so events fired while it is torn down still reach a living session.
    fakes::TVirtualClock Clock;
    fakes::TFakeSystem System;
    fakes::TFakeDataProtection Protection;
    fakes::TFakeRuntime Runtime;
    TRecordingHost Host;
    main::TOnlineSession Session;
    std::unique_ptr<platform::IBrowserComponent> Component;
    // Not owned; valid as long as Component is.
    fakes::TFakeComponent* Fake = nullptr;
    std::shared_ptr<fakes::TFakeBrowser> Main;
    int NextPopup = 0;
};

}  // namespace lorivan::session::test
