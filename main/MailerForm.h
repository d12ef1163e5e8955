// TMailerForm: the application's only main window. It owns the browser components, the
// offline hub, the status label, the documents of its browsers and every timer, and turns
// work done on the browser runtime's UI thread into messages handled on the window thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "main/MailerDocument.h"
#include "main/MailerPlugins.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

namespace lorivan::main {

// The window's fixed texts.
inline constexpr const char* kBaseCaption = "Lorivan CEF";
inline constexpr const char* kTitleJoiner = " \u2013 ";  // a space, an en dash, a space
inline constexpr const char* kLoadingText = "Načítám stránku…";
inline constexpr const char* kChooseSettingsText =
    "Klikněte na ikonu vlevo nahoře a zvolte Nastavení…";

// The form's design: client size, minimum size.
inline constexpr int kClientWidth = 1100, kClientHeight = 740;
inline constexpr int kMinWidth = 360, kMinHeight = 260;

// Timer intervals.
inline constexpr int kPlacementInterval = 350;
inline constexpr int kSaveInterval = 10000;
inline constexpr int kOfferInterval = 800;
inline constexpr int kCheckFirstInterval = 1500;
inline constexpr int kCheckInterval = 30000;
inline constexpr int kSessionInterval = 20000;
inline constexpr int kCreateInterval = 40;

// The hidden host of the session browser.
inline constexpr int kSessionWidth = 1024, kSessionHeight = 720;

struct TMailerFormOptions {
    // Toolkit, Registry, DataProtection and System are required. Without a Runtime the
    // window shows its status text and creates no browsers.
    platform::TPlatform Platform;
    // Where the runtime's locale packs are (normalises the stored locale).
    std::string LocalesFolder = settings::LocalesFolder();
    // The running program's version; empty when it has none.
    std::string InstalledVersion;
    TMailerPlugins Plugins;
};

class TMailerForm final : public platform::IFormEvents, private platform::IBrowserClient {
public:
    explicit TMailerForm(TMailerFormOptions options);
    ~TMailerForm() override;
    TMailerForm(const TMailerForm&) = delete;
    TMailerForm& operator=(const TMailerForm&) = delete;

    platform::IMainForm& Form() { return *FForm; }
    // The installer to start after the program has exited; empty when none.
    const std::string& PendingInstaller() const { return FPendingInstaller; }
    // The settings in force.
    const settings::TStartupSettings& Startup() const { return FStartup; }

    // Window thread: points the main browser at the configured start URL, creating the
    // browsers first when they do not exist.
    void ApplyStartUrl(bool attemptLogin);
    // Hides the page and shows `text` in the status label.
    void ShowStatus(const std::string& text);

    // IFormEvents (window thread).
    void OnMessage(uint32_t message, intptr_t wParam, intptr_t lParam) override;
    bool OnCloseQuery() override;
    void OnActivate() override;
    void OnClose() override;
    void OnMovedOrResized() override;

private:
    // The session browser's events (Part of the login automation; pop-ups are refused).
    class TSessionClient final : public platform::IBrowserClient {
    public:
        explicit TSessionClient(TMailerForm& owner) : FOwner(owner) {}
        bool OnBeforePopup(const platform::BrowserPtr&, const platform::FramePtr&,
                           const platform::TPopupRequest&, platform::TPopupWindow&) override {
            return true;
        }

    private:
        [[maybe_unused]] TMailerForm& FOwner;
    };

    // Construction helpers.
    static std::string CaptionFor(const std::string& version);
    bool HasUsableLogin();

    // Browsers.
    void CreateBrowsers();
    void TryCreateBrowser();
    void ShowPage();
    platform::BrowserPtr MainBrowser();
    void PostNotification(uint32_t message, intptr_t wParam = 0, intptr_t lParam = 0);

    // Message handlers.
    void BrowserCreated();
    void BrowsersGone();
    void TitleChanged();
    void SettingsRequired();
    void DetailsClosed();
    void LocalDetailsClosed();
    void SessionTimerMessage(bool run);

    // Timer handlers.
    void PlacementTimer();
    void CheckTimer();

    // Closing the browsers once closing has started.
    void CloseBrowserWindow();
    // Page and store actions from the offline hub (runtime UI thread).
    void HandleOfflineAction(platform::BrowserId browser, const std::string& action);

    // IBrowserClient of the main component (runtime UI thread; resources on its I/O thread).
    void OnAfterCreated(const platform::BrowserPtr& browser) override;
    void OnBeforeClose(const platform::BrowserPtr& browser) override;
    void OnTitleChange(const platform::BrowserPtr& browser, const std::string& title) override;
    std::optional<platform::TResourceResponse> OnGetResourceHandler(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request) override;
    std::shared_ptr<platform::IResponseFilter> OnGetResourceResponseFilter(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request,
        const platform::TResponseInfo& response) override;
    void OnResourceLoadComplete(const platform::BrowserPtr& browser,
                                const platform::FramePtr& frame,
                                const platform::TResourceRequest& request,
                                const platform::TResponseInfo& response,
                                platform::TUrlRequestStatus status,
                                int64_t receivedBytes) override;

    TMailerFormOptions FOptions;
    platform::IBrowserRuntime* FRuntime;  // may be null

    // The form itself comes first and goes last (the toolkit's part of destruction).
    std::unique_ptr<platform::IMainForm> FForm;

    // Browsers and hosting.
    std::unique_ptr<platform::IBrowserHost> FBrowserHost;
    std::unique_ptr<platform::IBrowserHost> FSessionHost;
    platform::NativeWindow FSessionWindow = 0;
    std::unique_ptr<platform::IWindowTimer> FCreateTimer;
    bool FBrowserPending = false;
    bool FBrowserReady = false;
    std::atomic<platform::BrowserId> FMainId{0};
    std::atomic<platform::NativeWindow> FNotificationWindow{0};
    // Runtime UI thread only.
    std::map<platform::BrowserId, TMailerDocument> FDocuments;
    std::map<int, TMailerDocument> FPendingPopups;

    // Session browser.
    TSessionClient FSessionClient{*this};
    std::unique_ptr<platform::IWindowTimer> FSessionTimer;

    // Start mode.
    settings::TStartupSettings FStartup;
    bool FInitialLaunch = false;
    bool FLoginWhenReady = false;
    bool FWasOnline = false;

    // Closing.
    bool FClosing = false;
    bool FCanClose = false;
    bool FLocalHidden = false;
    std::atomic<int> FLocalDetails{0};
    std::unique_ptr<platform::IWindowTimer> FSaveTimer;

    // Title.
    std::string FWindowCaption;
    std::mutex FTitleLock;  // guards FPendingTitle; held only for copying
    std::string FPendingTitle;

    // Placement.
    std::unique_ptr<platform::IWindowTimer> FPlacementTimer;

    // Offline hub.
    std::unique_ptr<IMailerOffline> FOffline;

    // Updates.
    std::string FInstalledVersion;
    std::unique_ptr<platform::IWindowTimer> FCheckTimer;
    std::unique_ptr<platform::IWindowTimer> FOfferTimer;
    std::string FPendingInstaller;

    // The component of the session browser and of the main browser with its pop-ups;
    // destroyed explicitly, in order, by the destructor.
    std::unique_ptr<platform::IBrowserComponent> FSession;
    std::unique_ptr<platform::IBrowserComponent> FBrowser;
};

}  // namespace lorivan::main
