// TMailerForm: the application's only main window. It owns the browser components, the
// offline hub, the status label, the documents of its browsers and every timer, and turns
// work done on the browser runtime's UI thread into messages handled on the window thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/AttachmentDrag.h"
#include "main/ConnectionWatch.h"
#include "main/MailerPlugins.h"
#include "main/OnlineSession.h"
#include "main/StartUrl.h"
#include "platform/Platform.h"
#include "offline/SyncBar.h"
#include "settings/Settings.h"

namespace lorivan::dialogs {
class TMailerOptionsForm;
}
namespace lorivan::platform {
class IDialogHost;
}

namespace lorivan::main {

// The window's fixed texts.
inline constexpr const char* kBaseCaption = "Lorivan CEF";
inline constexpr const char* kTitleJoiner = " \u2013 ";  // a space, an en dash, a space
inline constexpr const char* kLoadingText = "Načítám stránku…";
// The caption of the warnings the window shows for the online session.
inline constexpr const char* kWarningCaption = "Lorivan";
// Shown instead of the page when the browser runtime could not start (no Chromium, no display).
inline constexpr const char* kRuntimeFailedText =
    "Nepodařilo se spustit prohlížeč, ve kterém se pošta zobrazuje. Zkontrolujte, že je "
    "nainstalován Chromium, a spusťte Lorivan znovu.";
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

class TMailerForm final : public platform::IFormEvents,
                          private platform::IBrowserClient,
                          private ISessionHost {
public:
    explicit TMailerForm(TMailerFormOptions options);
    ~TMailerForm() override;
    TMailerForm(const TMailerForm&) = delete;
    TMailerForm& operator=(const TMailerForm&) = delete;

    platform::IMainForm& Form() { return *FForm; }
    // The installer to start after the program has exited; empty when none.
    const std::string& PendingInstaller() const { return FPendingInstaller; }
    // Window thread: the update dialog (system menu); true when it ended with an installer,
    // which the caller closes the window for.
    bool ShowUpdateDialog();
    // The settings in force.
    const settings::TStartupSettings& Startup() const { return FStartup; }

    // Window thread: points the main browser at the configured start URL, creating the
    // browsers first when they do not exist.
    void ApplyStartUrl(bool attemptLogin);
    // Hides the page and shows `text` in the status label.
    void ShowStatus(const std::string& text);
    // Window thread: no login is attempted when the browser becomes ready, and a run that
    // is armed or under way in the main browser ends.
    void CancelPendingLogin();
    // Window thread: the preview-link option changed; every page is bound anew.
    void ApplyPreviewPreference(bool external);
    // Any thread: applies a "SYNC_STATE/" or "SYNC_META/" packet of the main page to the
    // pending sync snapshot, or with an empty packet clears it; one message shows the result,
    // however many packets come before it is handled.
    void QueueSyncState(const std::string& packet);

    // The settings and their apply (MailerFormSettings.cpp), window thread.
    // A system command (WM_SYSCOMMAND's wParam; its low four bits are ignored).
    void WMSysCommand(intptr_t command);
    // The options dialog; true when it closed after a successful save.
    bool OpenSettings();
    // The options dialog's save: checks in order, stores, hands the account on. True lets
    // the dialog close.
    bool SaveOptions(const std::string& url, const std::string& login, const std::string& password,
                     bool openPreviewLinksExternally, bool offerOfflineOnDisconnect,
                     const std::string& chromiumLocale, settings::TMailerStartupMode startupMode);
    // The sync diagnostics, above `owner` (the options dialog) or else above the window.
    void ShowDiagnostics(platform::IDialogHost* owner = nullptr);

    // The online session (runtime UI thread); null until the browsers exist.
    TOnlineSession* Online() { return FOnline.get(); }
    // Window thread: the main page starts a sync cycle (a page without the engine is left
    // alone), e.g. with the reason "manual" when the diagnostics ask for a retry.
    void SyncMainPage(const std::string& reason);

    // IFormEvents (window thread).
    void OnMessage(uint32_t message, intptr_t wParam, intptr_t lParam) override;
    bool OnCloseQuery() override;
    bool OnCloseBox() override;
    void OnActivate() override;
    void OnClose() override;
    void OnMovedOrResized() override;
    void OnShow() override;
    void OnDisplayChange() override;

private:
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
    void SyncChanged();
    void DetailsClosed();
    void LocalDetailsClosed();
    void SessionTimerMessage(bool run);
    // The session run's time limit (window thread).
    void SessionTimeout();
    void RunQueuedWork();
    // Posts `work` to the runtime's UI thread; it does not run once the window is gone.
    void PostToUi(std::function<void()> work);

    // Timer handlers.
    void PlacementTimer();
    // The window placement (MailerFormPlacement.cpp); the placement plugins, when given,
    // take the place of the built-in restore and save.
    void RestorePlacement();
    void SchedulePlacementSave(bool recheck);
    void PlacementTimerTick();
    // Raises platform::TSystemError when the placement cannot be written. `closing`: the
    // window is closing, and counts as shown unless it was hidden before.
    void SavePlacementNow(bool closing = false);
    void CheckTimer();

    // The closing protocol (Closing.cpp): the page's answer to the save request, the
    // 10-second limit for it, and closing the browsers once closing has started.
    void CloseResult(bool saved);
    void SaveTimeout();
    void ShowAgainIfHidden();
    void CloseBrowserWindow();
    // Page and store actions from the offline hub (runtime UI thread; OfflineActions.cpp).
    void HandleOfflineAction(platform::BrowserId browser, const std::string& action);

    // The connection watch (ConnectionWatch.cpp), window thread unless noted.
    void OfferLocalMail();
    void CheckConnectivity();
    void FormActivate();
    // Runs `script` in the main browser's main frame on the runtime's UI thread.
    void RunInMainPage(std::string script);

    // IBrowserClient of the main component (runtime UI thread; resources on its I/O thread).
    void OnAfterCreated(const platform::BrowserPtr& browser) override;
    void OnBeforeClose(const platform::BrowserPtr& browser) override;
    void OnTitleChange(const platform::BrowserPtr& browser, const std::string& title) override;
    bool OnBeforePopup(const platform::BrowserPtr& opener, const platform::FramePtr& frame,
                       const platform::TPopupRequest& request, platform::TPopupWindow& window) override;
    void OnBeforePopupAborted(const platform::BrowserPtr& opener, int popupId) override;
    bool OnBeforeBrowse(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                        const platform::TBrowseRequest& request) override;
    void OnAddressChange(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                         const std::string& url) override;
    void OnLoadEnd(const platform::BrowserPtr& browser, const platform::FramePtr& frame, int httpStatus) override;
    void OnLoadError(const platform::BrowserPtr& browser, const platform::FramePtr& frame, int errorCode,
                     const std::string& errorText, const std::string& failedUrl) override;
    bool OnProcessMessageReceived(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                                  const platform::TProcessMessage& message) override;
    bool OnBeforeDownload(const platform::BrowserPtr& browser, const platform::TDownloadItem& item,
                          std::shared_ptr<platform::IDownloadCallback> callback) override;

    // ISessionHost (runtime UI thread unless noted).
    void Post(uint32_t message, intptr_t wParam) override;
    void QueueToWindow(std::function<void()> work) override;
    bool Closing() const override { return FClosing; }
    void ClearSyncDisplay() override { QueueSyncState({}); }
    bool ClosingDetails() const override { return FClosingDetails; }
    void CheckDetailsClosed() override;
    void ContinueClosing() override { CheckDetailsClosed(); }
    platform::TRect WorkArea() override;
    int Dpi() override;
    desktop::TMessageHostFactory MessageHosts() override { return FMessageHosts; }
    // Window thread: the monitor's work area and DPI as the runtime UI thread reads them.
    void RememberMonitor();
    void Warn(const std::string& text) override;
    bool HubReceive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                    const platform::TProcessMessage& message, const std::string& key) override;
    void HubForget(platform::BrowserId id) override;
    // The attachment drag coordinator (MailerDrag.cpp).
    void CreateDrag();
    void DragSetOrigin(const std::string& origin) override;
    void DragConfigure(const platform::BrowserPtr& browser, const platform::FramePtr& frame) override;
    void DragForget(platform::BrowserId id) override;
    bool DragReceive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                     const platform::TProcessMessage& message) override;
    // Window thread: the local mail's prepared files go out as a file drag.
    void DragPreparedFiles(const std::vector<std::string>& paths);
    std::string HubDataFolder() override;
    std::string HubDefaultDataFolder() override;
    bool HubAvailable() override;
    // Runtime UI thread: the watch script goes into the web mail page.
    void WebPageLoaded(const platform::BrowserPtr& browser, const platform::FramePtr& frame) override;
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
    // Documents, pop-up routing, login runs and the session browser (runtime UI thread).
    std::unique_ptr<TOnlineSession> FOnline;
    std::unique_ptr<platform::IWindowTimer> FSessionTimer;
    // The form's monitor, read on the window thread for the runtime UI thread.
    std::mutex FMonitorLock;
    // Set before the browsers exist, read on the runtime UI thread after.
    desktop::TMessageHostFactory FMessageHosts;
    std::shared_ptr<desktop::TAttachmentDrag> FDrag;
    platform::TRect FWorkArea{0, 0, 1920, 1080};
    int FDpi = 96;
    // Tells tasks on the runtime's UI thread whether the window still exists; the
    // destructor clears it under the lock, so no task runs during or after destruction.
    struct TFormLife {
        std::mutex Lock;
        bool Alive = true;
    };
    std::shared_ptr<TFormLife> FLife = std::make_shared<TFormLife>();
    // Work queued to the window thread from other threads.
    std::mutex FQueueLock;
    std::vector<std::function<void()>> FQueued;

    // Start mode.
    settings::TStartupSettings FStartup;
    TStartUrlState FStart;
    bool FLoginWhenReady = false;
    bool FWasOnline = false;
    // The offer of the local mail after a lost connection.
    TOfferGate FOfferGate;

    // Closing.
    std::atomic<bool> FClosing{false};  // read by the runtime UI thread too
    bool FCanClose = false;
    bool FCloseVerified = false;
    bool FWaitingSave = false;
    std::atomic<bool> FClosingDetails{false};  // set on the runtime UI thread
    bool FLocalHidden = false;
    std::unique_ptr<platform::IWindowTimer> FSaveTimer;

    // Title.
    std::string FWindowCaption;
    std::mutex FTitleLock;  // guards FPendingTitle, FPendingSync, FSyncQueued; held only briefly
    std::string FPendingTitle;

    // Sync status bar.
    std::unique_ptr<platform::ISyncBar> FSyncBar;
    offline::TSyncSnapshot FPendingSync;
    bool FSyncQueued = false;

    // Placement.
    std::unique_ptr<platform::IWindowTimer> FPlacementTimer;
    bool FRecheckDisplay = false;    // fit to the monitors before the next save
    bool FRestoreMaximized = false;  // maximize when first shown

    // Offline hub.
    std::unique_ptr<IMailerOffline> FOffline;

    // The options dialog while it is shown, and whether the diagnostics are.
    dialogs::TMailerOptionsForm* FOptionsForm = nullptr;
    bool FDiagnosticsOpen = false;
    // A message box above the options dialog while it is shown, else above the window.
    platform::TMessageResult SettingsMessage(platform::TMessageKind kind, const std::string& text);

    // Updates.
    std::string FInstalledVersion;
    std::unique_ptr<platform::IWindowTimer> FCheckTimer;
    std::unique_ptr<platform::IWindowTimer> FOfferTimer;
    std::string FPendingInstaller;
    std::unique_ptr<IMailerUpdates> FUpdates;  // goes before the form and its timers

    // The component of the main browser with its pop-ups (the session browser's is FOnline's);
    // destroyed explicitly, in order, by the destructor.
    std::unique_ptr<platform::IBrowserComponent> FBrowser;
};

}  // namespace lorivan::main
