// The protocol runtime's centre: the Chromium process, the connection, the UI and I/O
// threads, and the state of every browser. The seam objects (browsers, frames,
// components) hold it weakly and call into it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/ClientGate.h"
#include "platform/Runtime.h"
#include "platform/cdp/CdpConnection.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/cdp/CdpState.h"
#include "platform/cdp/ChromiumProcess.h"
#include "platform/cdp/TaskThread.h"

namespace lorivan::platform::cdp {

struct TComponentState {
    IBrowserClient* Client = nullptr;
    // Every delivery to Client passes the gate; the component's destruction closes it.
    TClientGate Gate;
    BrowserId OwnBrowser = 0;  // the component's first browser that is not a pop-up
};

struct TDownload {
    std::string Guid;
    BrowserId Browser = 0;
    std::string TempPath;
    std::string Destination;  // the default path until the client chooses one
    bool DefaultName = true;  // Destination is the default path (never replaces a file)
    bool Continued = false;
    bool Finished = false;
};

class TCdpUrlRequest;

class TCdpCore : public ICdpEvents, public std::enable_shared_from_this<TCdpCore> {
    // A request through a frame drives its page's fetch on the frame's session.
    friend class TCdpUrlRequest;

public:
    explicit TCdpCore(TCdpRuntimeOptions options);
    ~TCdpCore() override;

    bool Start(const TRuntimeSettings& settings);
    void Shutdown();
    bool IsReady() const { return FReady.load(); }

    // Seam operations.
    bool CreateBrowser(const std::shared_ptr<TComponentState>& component,
                       const TCreateBrowserParams& params);
    std::vector<TargetPtr> TargetsOf(const TComponentState* component);
    TargetPtr TargetById(BrowserId id);
    void CloseBrowser(const TargetPtr& target);
    void LoadUrl(const TargetPtr& target, const std::string& url);
    void Reload(const TargetPtr& target);
    void ExecuteJavaScript(const TargetPtr& target, const std::string& frameId,
                           const std::string& code, const std::string& scriptUrl, int startLine);
    void SetWindowBounds(const TargetPtr& target, const TRect& bounds);
    void SetWindowTitle(const TargetPtr& target, const std::string& title);
    void Focus(const TargetPtr& target);
    void Resize(const TargetPtr& target, const TRect& bounds);
    // CdpUrlRequest.cpp: never null; a frame that is gone ends the request at once.
    UrlRequestPtr StartUrlRequest(const TargetPtr& target, const std::string& frameId,
                                  const TUrlRequest& request, TUrlRequestClient client);
    void SetRendererHook(TRendererHook hook);
    void RefreshRendererHook();
    void SetInterceptedUrlPatterns(std::vector<std::string> patterns);
    void SetObservedUrlPatterns(std::vector<std::string> patterns);
    // How often requests whose URL begins with `urlPrefix` paused in Fetch (tests show
    // that observed requests never wait for the host).
    int PauseCount(const std::string& urlPrefix);

    void PostUi(std::function<void()> task) { FUi.Post(std::move(task)); }
    void PostUiDelayed(std::function<void()> task, int64_t ms) { FUi.PostDelayed(std::move(task), ms); }
    bool OnUiThread() const { return FUi.IsCurrent(); }

    // Frame and browser queries (any thread).
    bool FrameState(const TargetPtr& target, const std::string& frameId, TFrameState& out);
    std::vector<std::string> FrameIds(const TargetPtr& target);
    bool IsLoading(const TargetPtr& target);
    bool IsLive(const TargetPtr& target);

    // Makes the seam object for a frame.
    FramePtr MakeFrame(const TargetPtr& target, const std::string& frameId);

    // Protocol access for tests and benchmarks: a command on the browser's session.
    json CallOnBrowser(BrowserId id, const std::string& method, const json& params,
                       std::string* error, int timeoutMs = 10000);
    // The same on the session that runs the frame's document (an out-of-process frame has
    // its own).
    json CallOnFrame(BrowserId id, const std::string& frameId, const std::string& method,
                     const json& params, std::string* error, int timeoutMs = 10000);
    // Whether the frame's document runs in a renderer of its own (a session of its own).
    bool IsOutOfProcessFrame(BrowserId id, const std::string& frameId);
    pid_t BrowserPid() const { return FProcess.Pid(); }
    // The X window embedded for a browser, 0 when none (headless, or not embedded).
    NativeWindow EmbeddedWindow(BrowserId id) {
        auto target = TargetById(id);
        std::lock_guard lock(FLock);
        return target ? target->Window : 0;
    }
    // The protocol connection (tests of bad input use it to count ignored messages).
    TCdpConnection* Connection() { return FConnection.get(); }

    void OnCdpEvent(const std::string& method, const json& params,
                    const std::string& sessionId) override;
    void OnCdpClosed(const std::string& reason) override;

    void ContinueDownload(const std::string& guid, const std::string& path, bool showDialog);

private:
    // Target lifecycle (CdpCore.cpp).
    void OnAttached(const json& params);
    void OnTargetGone(const std::string& targetId);
    void SetUpSession(const TargetPtr& target, bool resume, std::function<void()> then);
    void GoLive(const TargetPtr& target);
    void FinishClose(const TargetPtr& target);
    // Asks Chromium to close the target, again while it lives (`attempt` counts the asks).
    void CloseTarget(const TargetPtr& target, int attempt);
    TargetPtr TargetBySession(const std::string& sessionId);
    TargetPtr TargetByTargetId(const std::string& targetId);
    TargetPtr TargetByFrame(const std::string& frameId);
    void EmbedWindow(const TargetPtr& target, std::function<void()> then);
    std::vector<std::string> BuildArgs(const TRuntimeSettings& settings);
    json FetchPatterns();
    std::string HookSource(BrowserId id);
    // Gives the browser's next documents the renderer hook's current scripts.
    void AddHookScript(const TargetPtr& target);
    void Send(const TargetPtr& target, const std::string& method, const json& params,
              TReply reply = {});
    void SendOn(const std::string& sessionId, const std::string& method, const json& params,
                TReply reply = {});
    // The session that runs a frame's document: the browser's own or an out-of-process
    // frame's. Caller holds FLock.
    std::string SessionOfFrame(const TTarget& target, const std::string& frameId) const;

    // Out-of-process frames (CdpCore.cpp): their sessions, attached automatically and held
    // until they are set up, so that nothing of theirs runs unwatched.
    void AttachFramesOf(const std::string& sessionId);
    void OnFrameTargetAttached(const TargetPtr& target, const json& params);
    void OnFrameTargetDetached(const TargetPtr& target, const std::string& sessionId);
    void OnFrameTargetCrashed(const TargetPtr& target, const std::string& sessionId);

    // Page events (CdpPage.cpp).
    void OnPageEvent(const TargetPtr& target, const std::string& sessionId, const std::string& method,
                     const json& params);
    void OnBindingCalled(const TargetPtr& target, const json& params);
    void RunHeldScripts(const TargetPtr& target, const std::string& frameId);
    void EvaluateNow(const std::string& sessionId, int contextId, const std::string& code);

    // Resources (CdpResources.cpp).
    // `sessionId`: the session that paused or reported the request; its answer goes there.
    void OnRequestPaused(const TargetPtr& target, const std::string& sessionId, const json& params);
    void OnRequestStage(const TargetPtr& target, const std::string& sessionId, const json& params,
                        std::string networkId);
    void OnResponseStage(const TargetPtr& target, const std::string& sessionId, const json& params,
                         std::string networkId);
    void DecideAndServe(const TargetPtr& target, const std::string& sessionId, const json& params,
                        const std::string& networkId, const TResourceRequest& request,
                        const std::string& frameId, bool redirect);
    void ServeOrContinue(const TargetPtr& target, const std::string& sessionId,
                         const std::string& fetchId, const std::string& networkId,
                         const TResourceRequest& request, const std::string& frameId);
    void OnNetworkEvent(const TargetPtr& target, const std::string& sessionId, const std::string& method,
                        const json& params);
    void CompleteRequest(const TargetPtr& target, const std::string& networkId, bool ok,
                         bool canceled);
    uint64_t RequestIdentifier(const std::string& networkId);

    // Observation without pausing (CdpObserve.cpp).
    void ObserveSent(const TargetPtr& target, const std::string& sessionId, const json& params);
    void ObserveSentHeaders(const TargetPtr& target, const std::string& sessionId, const json& params);
    void ObserveResponse(const TargetPtr& target, const std::string& networkId);
    void ObserveFinished(const TargetPtr& target, const std::string& networkId);
    void CountPause(const std::string& url);

    // Pop-ups and downloads (CdpPopups.cpp).
    void OnPopupAttached(const TargetPtr& popup, const TargetPtr& opener, const json& info);
    void DecidePopup(const TargetPtr& popup, const TargetPtr& opener, const std::string& openerFrame,
                     const json& info,
                     bool waited = false);
    // Pairs each pop-up with the window.open that made it: at the pop-up's creation, before
    // it attaches, so that a pop-up closed before it ever attaches still takes its own
    // window.open with it and cannot shift the later ones.
    void OnWindowOpen(const TargetPtr& opener, TWindowOpen open);
    void OnPopupTargetCreated(const json& info);
    // The window Chromium opens at start stays out of sight until a browser adopts it, so
    // that a start without a browser (no settings yet) shows no empty window.
    void HideInitialWindow();
    void RefusePopup(const TargetPtr& popup);
    void OnDownloadEvent(const std::string& method, const json& params);

    TCdpRuntimeOptions FOptions;
    TRuntimeSettings FSettings;
    TChromiumProcess FProcess;
    std::unique_ptr<TCdpConnection> FConnection;
    TTaskThread FUi{"lorivan-ui"};
    TTaskThread FIo{"lorivan-io"};
    std::atomic<bool> FReady{false};
    std::atomic<bool> FStopping{false};
    std::string FBindingName;
    std::string FDownloadFolder;
    std::string FProfileFolder;
    bool FOwnProfile = false;

    mutable std::recursive_mutex FLock;
    std::map<std::string, TargetPtr> FTargets;   // by target id
    std::map<std::string, TargetPtr> FSessions;  // by session id, out-of-process frames' too
    std::map<BrowserId, TargetPtr> FBrowsers;
    std::map<std::string, json> FUnclaimed;      // attached page targets nobody asked for yet
    std::map<std::string, std::pair<std::shared_ptr<TComponentState>, TCreateBrowserParams>>
        FCreating;                               // createTarget answered, attach not yet seen
    std::string FInitialTarget;                  // headed: the app window Chromium opened itself
    BrowserId FNextBrowser = 0;
    int FNextPopup = 0;
    uint64_t FNextRequest = 0;
    std::map<std::string, uint64_t> FRequestIds;
    std::map<std::string, TDownload> FDownloads;
    // Pop-ups by target id from their creation until they are decided (CdpPopups.cpp).
    struct TPopupPairing {
        std::string Opener;                // opener's target id
        std::optional<TWindowOpen> Open;   // the window.open it was made by, once known
        std::function<void()> Decide;      // the decision waiting for that window.open
        int64_t At = 0;
    };
    std::map<std::string, TPopupPairing> FPairings;
    TRendererHook FHook;
    std::vector<std::string> FPatterns{"*"};
    std::vector<std::string> FObserved;
    std::map<std::string, int> FPauses;  // by URL, bounded
    // "Origin" headers seen before their request, by session and request id, bounded.
    std::map<std::string, std::string> FSentOrigins;
    std::string FEmbedMarkPrefix;
    std::set<NativeWindow> FKnownWindows;  // headed: every browser window identified so far
};

}  // namespace lorivan::platform::cdp
