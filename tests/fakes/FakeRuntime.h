// A browser runtime for unit tests.
//
// Nothing runs behind the test's back: events and posted tasks wait in the fake "UI thread"
// queue until the test drains it (RunPendingTasks), and the Fire* helpers deliver one event
// into a component's client at once, as the runtime's UI thread would. Browsers, frames,
// loaded URLs and executed scripts are recorded for the test to inspect.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ClientGate.h"
#include "platform/Runtime.h"
#include "tests/fakes/VirtualClock.h"

namespace lorivan::fakes {

using platform::BrowserId;
using platform::BrowserPtr;
using platform::FramePtr;
using platform::IBrowser;
using platform::IBrowserClient;
using platform::IBrowserComponent;
using platform::IBrowserRuntime;
using platform::IFrame;
using platform::IRendererContext;
using platform::NativeWindow;
using platform::TCreateBrowserParams;
using platform::TProcessMessage;
using platform::TRect;
using platform::TRendererHook;
using platform::TRuntimeSettings;

class TFakeRuntime;
class TFakeComponent;

struct TExecutedScript {
    BrowserId Browser = 0;
    std::string FrameId;
    std::string Code;
    std::string ScriptUrl;
    int StartLine = 0;
};

class TFakeFrame final : public IFrame {
public:
    TFakeFrame(TFakeRuntime& runtime, BrowserId browser, std::string id, bool main,
               std::string url);

    bool IsValid() const override { return FValid; }
    bool IsMain() const override { return FMain; }
    std::string Identifier() const override { return FId; }
    std::string Url() const override;
    void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl,
                           int startLine) override;

    void SetUrl(std::string url);
    void Invalidate() { FValid = false; }
    std::vector<TExecutedScript> Scripts() const;

private:
    TFakeRuntime& FRuntime;
    BrowserId FBrowser;
    std::string FId;
    bool FMain;
    bool FValid = true;
    mutable std::mutex FLock;
    std::string FUrl;
    std::vector<TExecutedScript> FScripts;
};

// A URL request as the fake runtime keeps it: it ends once (answered, failed by its
// client, or cancelled); Cancel reports kUrlRequestAborted on the UI queue.
struct TFakeUrlRequestState {
    platform::TUrlRequestClient Client;
    bool Ended = false;
    int Cancels = 0;
};

struct TPendingUrlRequest {
    FramePtr Frame;
    platform::TUrlRequest Request;
    std::shared_ptr<TFakeUrlRequestState> State;
    bool Cancelled() const { return State->Cancels > 0; }
    bool Ended() const { return State->Ended; }
};

class TFakeBrowser final : public IBrowser, public std::enable_shared_from_this<TFakeBrowser> {
public:
    TFakeBrowser(TFakeRuntime& runtime, int componentSerial, BrowserId id, bool popup,
                 BrowserId opener, NativeWindow host, const std::string& url);

    BrowserId Identifier() const override { return FId; }
    bool IsValid() const override { return FValid; }
    bool IsPopup() const override { return FPopup; }
    BrowserId OpenerId() const override { return FOpener; }
    NativeWindow HostWindow() const override { return FHost; }
    int PopupId() const override { return FPopupRequest; }
    void SetPopupId(int id) { FPopupRequest = id; }
    FramePtr MainFrame() override;
    FramePtr FrameByIdentifier(const std::string& id) override;
    std::vector<FramePtr> Frames() override;
    // Records the URL and shows it in the main frame at once (no navigation events follow;
    // tests fire those themselves when they need them).
    void LoadUrl(const std::string& url) override;
    void Reload() override { ++FReloads; }
    bool IsLoading() const override { return FLoading; }
    // The close completes on the UI queue: the browser leaves its component's table, then
    // OnBeforeClose runs, then it is no longer valid.
    void CloseBrowser() override;
    void SetWindowBounds(const TRect& bounds) override { FWindowBounds = bounds; }
    void SetWindowTitle(const std::string& title) override { FWindowTitle = title; }
    void Focus() override { ++FFocusCount; }
    // Null while RefuseUrlRequests is set.
    platform::UrlRequestPtr StartUrlRequest(const FramePtr& frame, const platform::TUrlRequest& request,
                                            platform::TUrlRequestClient client) override;

    // Test side.
    std::shared_ptr<TFakeFrame> Main() const { return FMainFrame; }
    std::shared_ptr<TFakeFrame> AddFrame(const std::string& url);
    const std::vector<std::string>& LoadedUrls() const { return FLoadedUrls; }
    int Reloads() const { return FReloads; }
    void SetLoading(bool loading) { FLoading = loading; }
    int CloseRequests() const { return FCloseRequests; }
    bool Closing() const { return FClosing; }
    std::optional<TRect> WindowBounds() const { return FWindowBounds; }
    const std::string& WindowTitle() const { return FWindowTitle; }
    int FocusCount() const { return FFocusCount; }
    std::vector<TPendingUrlRequest>& UrlRequests() { return FUrlRequests; }
    // Answers request `index` on the UI queue, as the runtime would: the result's Body as
    // one piece, then the end (without the body).
    void CompleteUrlRequest(std::size_t index, const platform::TUrlRequestResult& result);
    // One piece of request `index`'s body, on the UI queue.
    void SendUrlRequestData(std::size_t index, const std::string& piece);
    bool RefuseUrlRequests = false;
    void Invalidate();
    // Test side: a browser that never reports its close (a hung page): close requests are
    // counted but none completes until CompleteHeldClose.
    void HoldClose() { FHoldClose = true; }
    void CompleteHeldClose();

private:
    TFakeRuntime& FRuntime;
    int FComponentSerial;
    BrowserId FId;
    bool FPopup;
    BrowserId FOpener;
    NativeWindow FHost;
    int FPopupRequest = 0;
    bool FValid = true;
    bool FLoading = false;
    bool FClosing = false;
    bool FHoldClose = false;
    int FCloseRequests = 0;
    int FReloads = 0;
    int FFocusCount = 0;
    int FNextFrame = 1;
    std::shared_ptr<TFakeFrame> FMainFrame;
    std::vector<std::shared_ptr<TFakeFrame>> FFrames;  // main frame first
    std::vector<std::string> FLoadedUrls;
    std::optional<TRect> FWindowBounds;
    std::string FWindowTitle;
    std::vector<TPendingUrlRequest> FUrlRequests;
};

class TFakeComponent final : public IBrowserComponent {
public:
    TFakeComponent(TFakeRuntime& runtime, int serial, IBrowserClient& client);
    ~TFakeComponent() override;

    // An accepted creation queues the browser's OnAfterCreated on the UI queue.
    bool CreateBrowser(const TCreateBrowserParams& params) override;
    BrowserPtr FindBrowser(BrowserId id) override;
    int BrowserCount() override { return static_cast<int>(FBrowsers.size()); }
    void CloseAllBrowsers() override;
    bool IsOwnBrowser(BrowserId id) override { return id != 0 && id == FOwnBrowser; }
    void ResizeBrowser(BrowserId id, const TRect& bounds) override;
    void StopEvents() override { FGate.Close(); }
    bool EventsStopped() const { return !FGate.IsOpen(); }

    // Test side: what was asked of the component.
    const std::vector<TCreateBrowserParams>& CreationAttempts() const { return FAttempts; }
    int CreationsAccepted() const { return FAccepted; }
    const std::vector<std::pair<BrowserId, TRect>>& Resizes() const { return FResizes; }
    int CloseAllCount() const { return FCloseAll; }
    IBrowserClient& Client() { return FClient; }
    int Serial() const { return FSerial; }
    std::shared_ptr<TFakeBrowser> Browser(BrowserId id) const;
    std::vector<std::shared_ptr<TFakeBrowser>> Browsers() const;
    // The component's own first browser, once created.
    std::shared_ptr<TFakeBrowser> OwnBrowser() const { return Browser(FOwnBrowser); }

    // Test side: events delivered at once, as on the runtime's UI thread.
    void FireTitleChange(BrowserId id, const std::string& title);
    void FireAddressChange(BrowserId id, const FramePtr& frame, const std::string& url);
    bool FireBeforeBrowse(BrowserId id, const FramePtr& frame,
                          const platform::TBrowseRequest& request);
    void FireLoadEnd(BrowserId id, const FramePtr& frame, int httpStatus);
    void FireLoadError(BrowserId id, const FramePtr& frame, int errorCode,
                       const std::string& errorText, const std::string& failedUrl);
    bool FireProcessMessage(BrowserId id, const FramePtr& frame, const TProcessMessage& message);
    bool FireBeforeDownload(BrowserId id, const platform::TDownloadItem& item,
                            std::shared_ptr<platform::IDownloadCallback> callback);
    // A page of `opener` opens a pop-up. When the client lets it proceed, the pop-up browser
    // is created and its OnAfterCreated queued; the client's window decision is returned.
    std::optional<platform::TPopupWindow> OpenPopup(BrowserId opener, const FramePtr& frame,
                                                    const platform::TPopupRequest& request);
    // The runtime gave up a pop-up the client had let proceed.
    void AbortPopup(BrowserId opener, int popupId);
    // I/O-thread events, delivered at once on the calling thread (a test may call them from
    // a thread of its own, as the runtime's I/O thread would).
    std::optional<platform::TResourceResponse> FireGetResourceHandler(
        BrowserId id, const FramePtr& frame, const platform::TResourceRequest& request);
    std::shared_ptr<platform::IResponseFilter> FireGetResponseFilter(
        BrowserId id, const FramePtr& frame, const platform::TResourceRequest& request,
        const platform::TResponseInfo& info);
    void FireResourceLoadComplete(BrowserId id, const FramePtr& frame,
                                  const platform::TResourceRequest& request,
                                  const platform::TResponseInfo& info,
                                  platform::TUrlRequestStatus status, int64_t receivedBytes);

private:
    friend class TFakeBrowser;
    friend class TFakeRuntime;
    void Adopt(const std::shared_ptr<TFakeBrowser>& browser);  // UI queue: OnAfterCreated
    void FinishClose(BrowserId id);                            // UI queue: OnBeforeClose
    BrowserPtr Require(BrowserId id) const;

    TFakeRuntime& FRuntime;
    int FSerial;
    IBrowserClient& FClient;
    // Every event passes it; destruction closes it and waits for a delivery under way.
    platform::TClientGate FGate;
    std::map<BrowserId, std::shared_ptr<TFakeBrowser>> FBrowsers;
    BrowserId FOwnBrowser = 0;
    std::vector<TCreateBrowserParams> FAttempts;
    int FAccepted = 0;
    int FCloseAll = 0;
    std::vector<std::pair<BrowserId, TRect>> FResizes;
};

class TFakeRuntime final : public IBrowserRuntime {
public:
    TFakeRuntime();  // with a clock of its own
    explicit TFakeRuntime(TVirtualClock& clock);
    ~TFakeRuntime() override;

    bool Start(const TRuntimeSettings& settings) override;
    void Shutdown() override;
    bool IsReady() const override { return FReady; }
    std::unique_ptr<IBrowserComponent> CreateComponent(IBrowserClient& client) override;
    void SetRendererHook(TRendererHook hook) override;
    void RefreshRendererHook() override { ++FHookRefreshes; }
    void SetInterceptedUrlPatterns(const std::vector<std::string>& patterns) override {
        FInterceptedPatterns = patterns;
    }
    // Thread-safe, like the real one.
    void PostTask(std::function<void()> task) override;
    // Due on the virtual clock; when due the task joins the UI queue. Test thread only.
    void PostDelayedTask(std::function<void()> task, int64_t delayMs) override;
    bool OnUiThread() const override { return FUiDepth > 0; }

    // Test side: start-up.
    void SetStartResult(bool started) { FStartResult = started; }
    const std::optional<TRuntimeSettings>& StartedWith() const { return FStartedWith; }
    int StartCount() const { return FStartCount; }
    int ShutdownCount() const { return FShutdownCount; }
    void SetOnShutdown(std::function<void()> onShutdown) { FOnShutdown = std::move(onShutdown); }
    // Until SetReady(true) every creation is refused.
    void SetReady(bool ready) { FReady = ready; }

    // Test side: the next `count` browser creations are refused, as by a runtime that is
    // not ready yet.
    void RefuseCreations(int count) { FRefusals = count; }
    int RefusalsLeft() const { return FRefusals; }
    int CreationAttempts() const { return FAttempts; }
    int CreationsRefused() const { return FRefused; }

    // Test side: the UI-thread queue. Runs queued tasks, including those they post, until
    // the queue is empty; returns how many ran.
    int RunPendingTasks();
    std::size_t PendingTaskCount() const;
    TVirtualClock& Clock() { return *FClock; }

    // Test side: the renderer hook. Runs it for a new document of `browser` and returns the
    // scripts it added; every run is kept in RendererScripts().
    std::vector<std::string> RunRendererHook(BrowserId browser);
    const std::vector<std::vector<std::string>>& RendererScripts() const { return FHookRuns; }
    bool HasRendererHook() const { return static_cast<bool>(FHook); }
    int RendererHookAssignments() const { return FHookAssignments; }
    int RendererHookRefreshes() const { return FHookRefreshes; }
    // The patterns of requests that reach the resource events (like the runtime: every
    // request until told otherwise). The fake delivers whatever the test fires regardless.
    const std::vector<std::string>& InterceptedUrlPatterns() const { return FInterceptedPatterns; }

    // Test side: everything ever executed in any frame, in order.
    std::vector<TExecutedScript> ExecutedScripts() const;
    std::vector<TFakeComponent*> Components() const;
    // Called as a component is destroyed, with its serial (for destruction-order tests).
    void SetOnComponentDestroyed(std::function<void(int serial)> onDestroyed) {
        FOnComponentDestroyed = std::move(onDestroyed);
    }
    // The component whose client is `client`, if any.
    TFakeComponent* ComponentOf(const IBrowserClient& client) const;
    std::shared_ptr<TFakeBrowser> FindAnyBrowser(BrowserId id) const;

private:
    friend class TFakeComponent;
    friend class TFakeFrame;
    friend class TFakeBrowser;
    class TUiScope;
    bool ConsumeCreation();
    BrowserId NextBrowserId() { return FNextBrowserId++; }
    NativeWindow NextPopupWindow() { return FNextPopupWindow++; }
    TFakeComponent* FindComponent(int serial) const;
    void Forget(TFakeComponent* component);
    void RecordScript(TExecutedScript script);

    std::unique_ptr<TVirtualClock> FOwnClock;
    TVirtualClock* FClock;
    bool FStartResult = true;
    bool FReady = true;
    std::optional<TRuntimeSettings> FStartedWith;
    int FStartCount = 0, FShutdownCount = 0;
    std::function<void()> FOnShutdown;
    int FRefusals = 0, FAttempts = 0, FRefused = 0;
    int FUiDepth = 0;
    mutable std::mutex FQueueLock;
    std::deque<std::function<void()>> FQueue;
    TRendererHook FHook;
    int FHookAssignments = 0, FHookRefreshes = 0;
    std::vector<std::vector<std::string>> FHookRuns;
    std::vector<std::string> FInterceptedPatterns{"*"};
    mutable std::mutex FScriptLock;
    std::vector<TExecutedScript> FScripts;
    std::vector<TFakeComponent*> FComponents;
    std::function<void(int)> FOnComponentDestroyed;
    int FNextSerial = 1;
    BrowserId FNextBrowserId = 1;
    NativeWindow FNextPopupWindow = 0x700001;
};

}  // namespace lorivan::fakes
