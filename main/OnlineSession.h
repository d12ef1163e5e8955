// The main window's online session on the browser runtime's UI thread: the documents of its
// browsers and the pop-up routing, the start URL's closure and the automatic switch to the
// local mail, the login runs of the main and of the hidden session browser, and the routing
// of the renderer's process messages. The window thread reaches it only by posted tasks;
// it talks back through ISessionHost (posted window messages, the hub, the drag coordinator).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/MessageWindows.h"
#include "main/AutoLogin.h"
#include "main/SessionBrowser.h"
#include "main/StartUrl.h"
#include "platform/DataProtection.h"
#include "platform/Runtime.h"
#include "platform/System.h"
#include "settings/Settings.h"

namespace lorivan::main {

// What the session needs from the main window and the subsystems beside it. Runtime UI
// thread unless stated; the defaults do without the subsystem.
class ISessionHost {
public:
    virtual ~ISessionHost() = default;
    // Posts one of the window's messages (thread-safe).
    virtual void Post(uint32_t message, intptr_t wParam = 0) = 0;
    // Queues work to the window thread (thread-safe).
    virtual void QueueToWindow(std::function<void()> work) = 0;
    virtual bool Closing() const { return false; }
    virtual bool ClosingDetails() const { return false; }
    // The main window's monitor: its work area and DPI, for new message windows.
    virtual platform::TRect WorkArea() { return {0, 0, 1920, 1080}; }
    virtual int Dpi() { return 96; }
    // Makes the toolkit's host windows of message windows; empty: each message window is
    // the pop-up's own runtime window.
    virtual desktop::TMessageHostFactory MessageHosts() { return {}; }
    // Window thread: a warning message box owned by the main window.
    virtual void Warn(const std::string& /*text*/) {}
    virtual bool WindowAlive() { return true; }

    // The offline hub.
    virtual bool HubReceive(const platform::BrowserPtr&, const platform::FramePtr&,
                            const platform::TProcessMessage&, const std::string& /*key*/) {
        return false;
    }
    virtual void HubForget(platform::BrowserId) {}
    virtual std::string HubDataFolder() { return {}; }
    virtual std::string HubDefaultDataFolder() { return {}; }
    virtual bool HubAvailable() { return false; }

    // The attachment drag coordinator.
    virtual void DragSetOrigin(const std::string&) {}
    virtual void DragConfigure(const platform::BrowserPtr&, const platform::FramePtr&) {}
    virtual void DragForget(platform::BrowserId) {}
    virtual bool DragReceive(const platform::BrowserPtr&, const platform::FramePtr&,
                             const platform::TProcessMessage&) {
        return false;
    }

    // The sync status bar's pending display is cleared.
    virtual void ClearSyncDisplay() {}
    // A "web" page finished loading in the main browser (the connection watch goes in).
    virtual void WebPageLoaded(const platform::BrowserPtr&, const platform::FramePtr&) {}
    // Only the main browser may be left: the closing protocol checks.
    virtual void CheckDetailsClosed() {}
    // The session browser closed while the message windows are being closed.
    virtual void ContinueClosing() {}
};

class TOnlineSession {
public:
    TOnlineSession(platform::IBrowserRuntime& runtime, ISessionHost& host,
                   platform::IDataProtection& protection, platform::ISystem& system);
    ~TOnlineSession();
    TOnlineSession(const TOnlineSession&) = delete;
    TOnlineSession& operator=(const TOnlineSession&) = delete;

    // Set up by the window as it creates its browsers.
    void SetMainComponent(platform::IBrowserComponent* component) { FBrowser = component; }
    // Creates the session browser's component; `hostWindow` is its hidden 1024 x 720 host.
    void CreateSessionComponent(platform::NativeWindow hostWindow);
    // Destroys the session browser's component (before the main component goes).
    void DestroySessionComponent();

    // ---- Start URL (StartUrl.cpp) --------------------------------------------------------
    // The closure of ApplyStartUrl, on the runtime's UI thread.
    void RunApply(const TApplyClosure& closure);
    // The automatic switch to the local mail after a failed first load.
    bool TryOpenLocal(const platform::FramePtr& frame, const std::string& url);
    bool AutoOpening() const { return FAutoOpening; }

    // ---- Login runs (AutoLogin.cpp / SessionBrowser.cpp) ---------------------------------
    void ResetLogin() { FLogin.Reset(); }
    const TMainLogin& Login() const { return FLogin; }
    // The page action "SYNC_AUTH" from the main browser.
    void StartSessionLogin();
    void CloseSession();
    TLoginState SessionState() const { return FSessionState; }
    bool SessionLive() const { return FSessionLive; }
    std::uint64_t SessionAfter() const { return FSessionAfter; }
    platform::IBrowserComponent* SessionComponent() { return FSession.get(); }

    // ---- Main component events (BrowserEvents.cpp) ---------------------------------------
    // The main browser was created: it gets its document.
    void MainCreated(const platform::BrowserPtr& browser);
    platform::BrowserId MainId() const { return FMainId; }
    platform::BrowserPtr MainBrowser() const;
    void OnPopupCreated(const platform::BrowserPtr& browser);
    bool OnBeforePopup(const platform::BrowserPtr& opener, const platform::FramePtr& frame,
                       const platform::TPopupRequest& request, platform::TPopupWindow& window,
                       bool fromSession);
    void OnBeforePopupAborted(const platform::BrowserPtr& opener, int popupId);
    bool OnBeforeBrowse(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                        const platform::TBrowseRequest& request);
    void OnAddressChange(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                         const std::string& url);
    void OnLoadEnd(const platform::BrowserPtr& browser, const platform::FramePtr& frame, int httpStatus);
    void OnLoadError(const platform::BrowserPtr& browser, const platform::FramePtr& frame, int errorCode,
                     const std::string& failedUrl);
    bool OnProcessMessageReceived(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                                  const platform::TProcessMessage& message);
    bool OnBeforeDownload(const platform::BrowserPtr& browser, const platform::TDownloadItem& item,
                          const std::shared_ptr<platform::IDownloadCallback>& callback);
    // A detail window's page title changed; true when the browser is a detail window.
    bool OnDetailTitle(const platform::BrowserPtr& browser, const std::string& title);
    // The document part of OnBeforeClose.
    void OnBrowserClosed(const platform::BrowserPtr& browser);
    // Runtime UI thread: a store action about the documents ("popup/…", "lock", "refresh").
    void HandleStoreAction(platform::BrowserId id, const std::string& action);
    // Any thread: the link goes to the desktop's default browser on the window thread.
    void OpenExternalLink(const std::string& url);
    // Runtime UI thread: the preview-link option changed; every page is bound anew.
    void ApplyPreviewPreference(bool external);

    // State the window reads.
    int LocalPage() const { return FLocalPage.load(); }
    int LocalDetails() const { return FLocalDetails.load(); }
    const std::string& PreviewOrigin() const { return FPreviewOrigin; }
    bool PreviewExternal() const { return FPreviewExternal; }
    void SetPopupUrl(const std::string& url) { FPopupUrl = url; }
    std::size_t DocumentCount() const { return FDocuments.size(); }
    std::vector<platform::BrowserId> DocumentIds() const {
        std::vector<platform::BrowserId> ids;
        for (const auto& entry : FDocuments) ids.push_back(entry.first);
        return ids;
    }
    desktop::TMailerDocument* Document(platform::BrowserId id);
    std::size_t PendingPopupCount() const { return FPendingPopups.size(); }
    const settings::TStartupSettings& SessionSettings() const { return FSessionSettings; }

private:
    friend class TSessionClient;
    bool IsMain(const platform::BrowserPtr& browser) const;
    void Bind(const platform::BrowserPtr& browser, desktop::TMailerDocument& document,
              const platform::FramePtr& frame);
    // The rules that end the automatic switch's window for a navigation (Part of the start).
    void AutoOpeningOnBrowse(const platform::TBrowseRequest& request);

    // Session browser events (SessionBrowser.cpp).
    void SessionCreated(const platform::BrowserPtr& browser);
    bool SessionBeforeBrowse(const platform::FramePtr& frame, const platform::TBrowseRequest& request);
    void SessionLoadEnd(const platform::FramePtr& frame, int httpStatus);
    void SessionLoadError(const platform::FramePtr& frame, int errorCode);
    void SessionClosed();

    platform::IBrowserRuntime& FRuntime;
    ISessionHost& FHost;
    platform::IDataProtection& FProtection;
    platform::ISystem& FSystem;
    // How a late answer (the shell opener's outcome) reaches the host; cut when the
    // session goes, under the lock, so that no answer can use a host that is gone.
    struct TWarnLink {
        std::mutex Lock;
        ISessionHost* Host = nullptr;
    };
    std::shared_ptr<TWarnLink> FWarnLink = std::make_shared<TWarnLink>();
    platform::IBrowserComponent* FBrowser = nullptr;
    std::atomic<platform::BrowserId> FMainId{0};

    // Documents by browser identifier, and of requested pop-ups by pop-up identifier.
    std::map<platform::BrowserId, std::unique_ptr<desktop::TMailerDocument>> FDocuments;
    // A pending document leaves this table only by its own pop-up identifier (abort) or by
    // the browser that was made from it (its host window, or the runtime's pop-up
    // identifier), so a pop-up that is refused, aborted or closed at once cannot shift the
    // others.
    std::map<int, std::unique_ptr<desktop::TMailerDocument>> FPendingPopups;
    std::string FPopupUrl;
    std::string FPreviewOrigin;
    bool FPreviewExternal = true;

    // Start mode.
    bool FAutoOpening = false;
    std::atomic<int> FLocalPage{0};
    std::atomic<int> FLocalDetails{0};

    // Main browser login.
    TMainLogin FLogin;

    // Session browser.
    std::unique_ptr<TSessionClient> FSessionClient;
    std::unique_ptr<platform::IBrowserComponent> FSession;
    platform::NativeWindow FSessionWindow = 0;
    platform::BrowserPtr FSessionBrowser;
    TLoginState FSessionState = TLoginState::lsIdle;
    settings::TStartupSettings FSessionSettings;
    bool FSessionLive = false;
    std::uint64_t FSessionAfter = 0;
};

}  // namespace lorivan::main
