/*
 * Imitates a browser runtime inside the test: components hold browsers, the test fires events, and
 * the client is called back directly on the firing thread. Creating a browser, closing it and
 * answering a URL request are queued, and take effect when RunPendingTasks drains the queue.
 * Queued browser work carries its component's serial and looks it up when it runs, so work that
 * outlives the component does nothing. Events pass the component's gate on their way to the client
 * and are dropped once it refuses.
 */
#include "tests/fakes/FakeRuntime.h"

#include <algorithm>
#include <stdexcept>

namespace lorivan::fakes {

namespace {
// Turns an endless chain of reposted tasks into an exception instead of a hanging test.
constexpr int kMaxTasksPerDrain = 100000;

class TFakeRendererContext final : public IRendererContext {
public:
    explicit TFakeRendererContext(BrowserId browser) : FBrowser(browser) {}
    BrowserId Browser() const override { return FBrowser; }
    void AddScript(const std::string& script) override { Scripts.push_back(script); }
    std::vector<std::string> Scripts;

private:
    BrowserId FBrowser;
};
}  // namespace

// Marks the test's thread as the runtime's UI thread while an event or task runs.
class TFakeRuntime::TUiScope {
public:
    // A depth and not a flag, because scopes nest: an event fired from within a task takes it from
    // 1 to 2, and its end must leave 1.
    explicit TUiScope(TFakeRuntime& runtime) : FRuntime(runtime) { ++FRuntime.FUiDepth; }
    ~TUiScope() { --FRuntime.FUiDepth; }
    // A copy would lower the depth a second time for one raise.
    TUiScope(const TUiScope&) = delete;
    TUiScope& operator=(const TUiScope&) = delete;

private:
    TFakeRuntime& FRuntime;
};

// ---- TFakeFrame -------------------------------------------------------------------------

TFakeFrame::TFakeFrame(TFakeRuntime& runtime, BrowserId browser, std::string id, bool main,
                       std::string url)
    : FRuntime(runtime), FBrowser(browser), FId(std::move(id)), FMain(main), FUrl(std::move(url)) {}

std::string TFakeFrame::Url() const {
    // The address may be set on one thread and read on another, so the caller gets a copy made
    // under the lock.
    std::lock_guard lock(FLock);
    return FUrl;
}

void TFakeFrame::SetUrl(std::string url) {
    std::lock_guard lock(FLock);
    FUrl = std::move(url);
}

void TFakeFrame::ExecuteJavaScript(const std::string& code, const std::string& scriptUrl,
                                   int startLine) {
    TExecutedScript script{FBrowser, FId, code, scriptUrl, startLine};
    {
        // The frame's lock is released before the runtime takes its own for the shared record, so
        // the two are never held together.
        std::lock_guard lock(FLock);
        FScripts.push_back(script);
    }
    FRuntime.RecordScript(std::move(script));
}

std::vector<TExecutedScript> TFakeFrame::Scripts() const {
    std::lock_guard lock(FLock);
    return FScripts;
}

// ---- TFakeBrowser -----------------------------------------------------------------------

TFakeBrowser::TFakeBrowser(TFakeRuntime& runtime, int componentSerial, BrowserId id, bool popup,
                           BrowserId opener, NativeWindow host, const std::string& url)
    : FRuntime(runtime),
      FComponentSerial(componentSerial),
      FId(id),
      FPopup(popup),
      FOpener(opener),
      FHost(host),
      FMainFrame(std::make_shared<TFakeFrame>(runtime, id, "F" + std::to_string(id) + "-0", true,
                                              url)) {
    // The main frame is listed with the others, so a search by identifier finds it too; for
    // browser 3 that is "F3-0".
    FFrames.push_back(FMainFrame);
}

// Null after invalidation, although Frames and FrameByIdentifier still give out the frames.
FramePtr TFakeBrowser::MainFrame() { return FValid ? FMainFrame : nullptr; }

FramePtr TFakeBrowser::FrameByIdentifier(const std::string& id) {
    for (const auto& frame : FFrames)
        if (frame->Identifier() == id) return frame;
    return nullptr;
}

// Built from a range because a vector of fake frames does not convert to a vector of frame
// interfaces.
std::vector<FramePtr> TFakeBrowser::Frames() { return {FFrames.begin(), FFrames.end()}; }

std::shared_ptr<TFakeFrame> TFakeBrowser::AddFrame(const std::string& url) {
    auto frame = std::make_shared<TFakeFrame>(
        FRuntime, FId, "F" + std::to_string(FId) + "-" + std::to_string(FNextFrame++), false, url);
    FFrames.push_back(frame);
    return frame;
}

// Records the address and moves the main frame to it, but raises no event; load and address events
// are fired by the test.
void TFakeBrowser::LoadUrl(const std::string& url) {
    FLoadedUrls.push_back(url);
    FMainFrame->SetUrl(url);
}

void TFakeBrowser::CloseBrowser() {
    // Counts requests that are then ignored as well, so a test can see repeated closing.
    ++FCloseRequests;
    if (FClosing || !FValid) return;
    FClosing = true;
    // The close stays marked as requested with no task posted; CompleteHeldClose posts it later.
    if (FHoldClose) return;
    // Takes the serial and the id rather than this, since browser and component may both be gone
    // when the task runs.
    FRuntime.PostTask([&runtime = FRuntime, serial = FComponentSerial, id = FId] {
        if (auto* component = runtime.FindComponent(serial)) component->FinishClose(id);
    });
}

void TFakeBrowser::CompleteHeldClose() {
    // Read before the hold is lifted. If no close was asked for meanwhile, this just lifts the
    // hold and a later CloseBrowser goes the usual way.
    const bool requested = FHoldClose && FClosing;
    FHoldClose = false;
    if (!requested || !FValid) return;
    FRuntime.PostTask([&runtime = FRuntime, serial = FComponentSerial, id = FId] {
        if (auto* component = runtime.FindComponent(serial)) component->FinishClose(id);
    });
}

namespace {

class TFakeUrlRequest final : public platform::IUrlRequest {
public:
    TFakeUrlRequest(TFakeRuntime& runtime, std::shared_ptr<TFakeUrlRequestState> state)
        : FRuntime(runtime), FState(std::move(state)) {}
    void Cancel() override {
        ++FState->Cancels;
        // The end is reported from the queue, not from inside Cancel. A completion queued earlier
        // runs first and wins; this task then finds the request ended and does nothing. Holding
        // the state lets the request object be dropped before that.
        FRuntime.PostTask([state = FState] {
            if (state->Ended) return;
            state->Ended = true;
            if (state->Client.OnDone) state->Client.OnDone({0, platform::kUrlRequestAborted, {}, {}});
        });
    }

private:
    TFakeRuntime& FRuntime;
    std::shared_ptr<TFakeUrlRequestState> FState;
};

}  // namespace

platform::UrlRequestPtr TFakeBrowser::StartUrlRequest(const FramePtr& frame, const platform::TUrlRequest& request,
                                                      platform::TUrlRequestClient client) {
    if (RefuseUrlRequests) return nullptr;
    auto state = std::make_shared<TFakeUrlRequestState>();
    state->Client = std::move(client);
    // The list entry, the returned request and the queued tasks share this one state, so whichever
    // ends the request first is seen by the rest.
    FUrlRequests.push_back({frame, request, state});
    return std::make_shared<TFakeUrlRequest>(FRuntime, state);
}

void TFakeBrowser::SendUrlRequestData(std::size_t index, const std::string& piece) {
    if (index >= FUrlRequests.size()) throw std::out_of_range("no such URL request");
    FRuntime.PostTask([state = FUrlRequests[index].State, piece] {
        // Stops here if the request has ended, nobody wants data, or the client took the piece;
        // what falls through is a refusal.
        if (state->Ended || !state->Client.OnData || state->Client.OnData(piece)) return;
        // The client could not keep the piece: the request ends as cancelled.
        state->Ended = true;
        if (state->Client.OnDone) state->Client.OnDone({0, platform::kUrlRequestAborted, {}, {}});
    });
}

void TFakeBrowser::CompleteUrlRequest(std::size_t index, const platform::TUrlRequestResult& result) {
    if (index >= FUrlRequests.size()) throw std::out_of_range("no such URL request");
    // Queued ahead of the end, so the client gets the data first: a body "abc" arrives as
    // OnData("abc"), then OnDone with an empty body. If the client refuses the piece, the request
    // has ended and the second task does nothing.
    if (!result.Body.empty()) SendUrlRequestData(index, result.Body);
    FRuntime.PostTask([state = FUrlRequests[index].State, result] {
        if (state->Ended) return;
        // Marked before the callback, so nothing queued from within it can report a second end.
        state->Ended = true;
        platform::TUrlRequestResult end = result;
        end.Body.clear();
        if (state->Client.OnDone) state->Client.OnDone(end);
    });
}

void TFakeBrowser::Invalidate() {
    FValid = false;
    for (const auto& frame : FFrames) frame->Invalidate();
}

// ---- TFakeComponent ---------------------------------------------------------------------

TFakeComponent::TFakeComponent(TFakeRuntime& runtime, int serial, IBrowserClient& client)
    : FRuntime(runtime), FSerial(serial), FClient(client) {}

TFakeComponent::~TFakeComponent() {
    // As the real runtime: an event running in the client on another thread finishes first,
    // and none starts afterwards.
    FGate.Close();
    // The gate is closed by now, so these browsers go without an OnBeforeClose.
    for (auto& [id, browser] : FBrowsers) browser->Invalidate();
    // Tasks still queued for this serial find no component from here on.
    FRuntime.Forget(this);
}

bool TFakeComponent::CreateBrowser(const TCreateBrowserParams& params) {
    // Recorded before the runtime may refuse, so attempts include the refused ones.
    FAttempts.push_back(params);
    if (!FRuntime.ConsumeCreation()) return false;
    ++FAccepted;
    auto browser = std::make_shared<TFakeBrowser>(FRuntime, FSerial, FRuntime.NextBrowserId(),
                                                  false, 0, params.Parent, params.Url);
    // The first accepted browser becomes the component's own and stays so. The id is known at
    // once, though the browser can be found under it only after the next drain.
    if (FOwnBrowser == 0) FOwnBrowser = browser->Identifier();
    // The task holds the browser, which nobody else owns until it is adopted.
    FRuntime.PostTask([&runtime = FRuntime, serial = FSerial, browser] {
        if (auto* component = runtime.FindComponent(serial)) component->Adopt(browser);
    });
    return true;
}

BrowserPtr TFakeComponent::FindBrowser(BrowserId id) { return Browser(id); }

void TFakeComponent::CloseAllBrowsers() {
    ++FCloseAll;
    // Each browser just queues its own close, so they are all still registered when this returns.
    for (const auto& browser : Browsers()) browser->CloseBrowser();
}

void TFakeComponent::ResizeBrowser(BrowserId id, const TRect& bounds) {
    FResizes.emplace_back(id, bounds);
}

std::shared_ptr<TFakeBrowser> TFakeComponent::Browser(BrowserId id) const {
    auto found = FBrowsers.find(id);
    return found == FBrowsers.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<TFakeBrowser>> TFakeComponent::Browsers() const {
    std::vector<std::shared_ptr<TFakeBrowser>> all;
    for (const auto& [id, browser] : FBrowsers) all.push_back(browser);
    return all;
}

void TFakeComponent::Adopt(const std::shared_ptr<TFakeBrowser>& browser) {
    // Done before the gate is asked, so a stopped component still gets its browser and a client
    // can look it up from OnAfterCreated.
    FBrowsers[browser->Identifier()] = browser;
    platform::TClientPass pass(&FGate);
    if (!pass) return;
    TFakeRuntime::TUiScope ui(FRuntime);
    FClient.OnAfterCreated(browser);
}

void TFakeComponent::FinishClose(BrowserId id) {
    auto browser = Browser(id);
    // A second close task for the same id ends here.
    if (!browser) return;
    // Removed before the client hears of it, so a lookup from OnBeforeClose no longer finds the
    // browser; the local pointer keeps it alive.
    FBrowsers.erase(id);
    if (platform::TClientPass pass(&FGate); pass) {
        TFakeRuntime::TUiScope ui(FRuntime);
        FClient.OnBeforeClose(browser);
    }
    // Comes after the event, so the client can still reach the main frame during OnBeforeClose.
    browser->Invalidate();
}

BrowserPtr TFakeComponent::Require(BrowserId id) const {
    auto browser = Browser(id);
    // Firing at a browser that is not yet adopted or already closed is an error of the test, and
    // fails loudly.
    if (!browser) throw std::invalid_argument("no live browser " + std::to_string(id));
    return browser;
}

void TFakeComponent::FireTitleChange(BrowserId id, const std::string& title) {
    platform::TClientPass pass(&FGate);
    // Asked before the browser is looked up, so a stopped component drops the event even for an
    // unknown id instead of throwing.
    if (!pass) return;
    auto browser = Require(id);
    TFakeRuntime::TUiScope ui(FRuntime);
    FClient.OnTitleChange(browser, title);
}

void TFakeComponent::FireAddressChange(BrowserId id, const FramePtr& frame,
                                       const std::string& url) {
    platform::TClientPass pass(&FGate);
    if (!pass) return;
    auto browser = Require(id);
    // The frame moves first, so a client that asks it for its address during the event gets the
    // new one. A null or foreign frame is passed on unchanged.
    if (auto fake = std::dynamic_pointer_cast<TFakeFrame>(frame)) fake->SetUrl(url);
    TFakeRuntime::TUiScope ui(FRuntime);
    FClient.OnAddressChange(browser, frame, url);
}

bool TFakeComponent::FireBeforeBrowse(BrowserId id, const FramePtr& frame,
                                      const platform::TBrowseRequest& request) {
    platform::TClientPass pass(&FGate);
    // A dropped event reports the same as a client that answered false.
    if (!pass) return false;
    auto browser = Require(id);
    TFakeRuntime::TUiScope ui(FRuntime);
    return FClient.OnBeforeBrowse(browser, frame, request);
}

void TFakeComponent::FireLoadEnd(BrowserId id, const FramePtr& frame, int httpStatus) {
    platform::TClientPass pass(&FGate);
    if (!pass) return;
    auto browser = Require(id);
    TFakeRuntime::TUiScope ui(FRuntime);
    FClient.OnLoadEnd(browser, frame, httpStatus);
}

void TFakeComponent::FireLoadError(BrowserId id, const FramePtr& frame, int errorCode,
                                   const std::string& errorText, const std::string& failedUrl) {
    platform::TClientPass pass(&FGate);
    if (!pass) return;
    auto browser = Require(id);
    TFakeRuntime::TUiScope ui(FRuntime);
    FClient.OnLoadError(browser, frame, errorCode, errorText, failedUrl);
}

bool TFakeComponent::FireProcessMessage(BrowserId id, const FramePtr& frame,
                                        const TProcessMessage& message) {
    platform::TClientPass pass(&FGate);
    if (!pass) return false;
    auto browser = Require(id);
    TFakeRuntime::TUiScope ui(FRuntime);
    return FClient.OnProcessMessageReceived(browser, frame, message);
}

bool TFakeComponent::FireBeforeDownload(BrowserId id, const platform::TDownloadItem& item,
                                        std::shared_ptr<platform::IDownloadCallback> callback) {
    platform::TClientPass pass(&FGate);
    if (!pass) return false;
    auto browser = Require(id);
    TFakeRuntime::TUiScope ui(FRuntime);
    return FClient.OnBeforeDownload(browser, item, std::move(callback));
}

std::optional<platform::TPopupWindow> TFakeComponent::OpenPopup(
    BrowserId opener, const FramePtr& frame, const platform::TPopupRequest& request) {
    // Looked up before the gate is asked, so an unknown opener throws even on a stopped component.
    auto openerBrowser = Require(opener);
    platform::TPopupWindow window;
    bool refused;
    if (platform::TClientPass pass(&FGate); pass) {
        TFakeRuntime::TUiScope ui(FRuntime);
        refused = FClient.OnBeforePopup(openerBrowser, frame, request, window);
    } else {
        // With no client to ask, the popup is refused.
        refused = true;
    }
    if (refused) return std::nullopt;
    // The client may give the popup a parent window; otherwise the runtime supplies one.
    const NativeWindow host = window.Parent ? window.Parent : FRuntime.NextPopupWindow();
    auto popup = std::make_shared<TFakeBrowser>(FRuntime, FSerial, FRuntime.NextBrowserId(), true,
                                                opener, host, request.TargetUrl);
    popup->SetPopupId(request.PopupId);
    if (window.Bounds) popup->SetWindowBounds(*window.Bounds);
    if (!window.Title.empty()) popup->SetWindowTitle(window.Title);
    // The popup is adopted in a later drain, so the caller has the window before the client gets
    // OnAfterCreated. If the component goes first, the popup is dropped without an event.
    FRuntime.PostTask([&runtime = FRuntime, serial = FSerial, popup] {
        if (auto* component = runtime.FindComponent(serial)) component->Adopt(popup);
    });
    return window;
}

void TFakeComponent::AbortPopup(BrowserId opener, int popupId) {
    platform::TClientPass pass(&FGate);
    if (!pass) return;
    auto browser = Require(opener);
    TFakeRuntime::TUiScope ui(FRuntime);
    FClient.OnBeforePopupAborted(browser, popupId);
}

std::optional<platform::TResourceResponse> TFakeComponent::FireGetResourceHandler(
    BrowserId id, const FramePtr& frame, const platform::TResourceRequest& request) {
    platform::TClientPass pass(&FGate);
    if (!pass) return std::nullopt;
    // No UI scope here or in the two resource events below: they run on whatever thread fires
    // them, which need not be the UI thread. The pass is held until the client returns, and that
    // is what a destruction waits for.
    return FClient.OnGetResourceHandler(Require(id), frame, request);
}

std::shared_ptr<platform::IResponseFilter> TFakeComponent::FireGetResponseFilter(
    BrowserId id, const FramePtr& frame, const platform::TResourceRequest& request,
    const platform::TResponseInfo& info) {
    platform::TClientPass pass(&FGate);
    if (!pass) return nullptr;
    return FClient.OnGetResourceResponseFilter(Require(id), frame, request, info);
}

void TFakeComponent::FireResourceLoadComplete(BrowserId id, const FramePtr& frame,
                                              const platform::TResourceRequest& request,
                                              const platform::TResponseInfo& info,
                                              platform::TUrlRequestStatus status,
                                              int64_t receivedBytes) {
    platform::TClientPass pass(&FGate);
    if (!pass) return;
    FClient.OnResourceLoadComplete(Require(id), frame, request, info, status, receivedBytes);
}

// ---- TFakeRuntime -----------------------------------------------------------------------

TFakeRuntime::TFakeRuntime()
    : FOwnClock(std::make_unique<TVirtualClock>()), FClock(FOwnClock.get()) {}

// A borrowed clock lets delayed tasks share one virtual time with other fakes, such as dialog
// timers; it has to outlive the runtime.
TFakeRuntime::TFakeRuntime(TVirtualClock& clock) : FClock(&clock) {}

TFakeRuntime::~TFakeRuntime() = default;

bool TFakeRuntime::Start(const TRuntimeSettings& settings) {
    ++FStartCount;
    FStartedWith = settings;
    // After a failed start the runtime is not ready, and creating browsers is refused.
    FReady = FStartResult;
    return FStartResult;
}

void TFakeRuntime::Shutdown() {
    ++FShutdownCount;
    // Cleared before the handler runs, so a browser created from it is refused.
    FReady = false;
    if (FOnShutdown) FOnShutdown();
}

std::unique_ptr<IBrowserComponent> TFakeRuntime::CreateComponent(IBrowserClient& client) {
    auto component = std::make_unique<TFakeComponent>(*this, FNextSerial++, client);
    // A plain pointer that the component's destructor takes out again, so the runtime must outlive
    // its components.
    FComponents.push_back(component.get());
    return component;
}

void TFakeRuntime::SetRendererHook(TRendererHook hook) {
    ++FHookAssignments;
    FHook = std::move(hook);
}

void TFakeRuntime::PostTask(std::function<void()> task) {
    // Tasks may be posted from other threads while the test drains the queue.
    std::lock_guard lock(FQueueLock);
    FQueue.push_back(std::move(task));
}

void TFakeRuntime::PostDelayedTask(std::function<void()> task, int64_t delayMs) {
    // A negative delay counts as 0. When the time comes the task merely joins the queue, so a test
    // has to advance the clock and then run the pending tasks.
    FClock->ScheduleIn(static_cast<std::uint64_t>(std::max<int64_t>(delayMs, 0)),
                       [this, task = std::move(task)]() mutable { PostTask(std::move(task)); });
}

int TFakeRuntime::RunPendingTasks() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            // Held just to take one task out, since a running task may post others and would block
            // on this lock. Those run in the same drain, behind what is already queued.
            std::lock_guard lock(FQueueLock);
            if (FQueue.empty()) break;
            task = std::move(FQueue.front());
            FQueue.pop_front();
        }
        // Checked before the task runs: with a limit of 100000, the next one throws and is not
        // run.
        if (++ran > kMaxTasksPerDrain)
            throw std::runtime_error("runtime tasks keep coming: a task reposts itself forever");
        TUiScope ui(*this);
        task();
    }
    return ran;
}

std::size_t TFakeRuntime::PendingTaskCount() const {
    std::lock_guard lock(FQueueLock);
    return FQueue.size();
}

std::vector<std::string> TFakeRuntime::RunRendererHook(BrowserId browser) {
    TFakeRendererContext context(browser);
    if (FHook) FHook(context);
    // Recorded even without a hook, as an empty list, so runs can be counted.
    FHookRuns.push_back(context.Scripts);
    return context.Scripts;
}

std::vector<TExecutedScript> TFakeRuntime::ExecutedScripts() const {
    std::lock_guard lock(FScriptLock);
    return FScripts;
}

std::vector<TFakeComponent*> TFakeRuntime::Components() const { return FComponents; }

TFakeComponent* TFakeRuntime::ComponentOf(const IBrowserClient& client) const {
    for (auto* component : FComponents)
        if (&component->Client() == &client) return component;
    return nullptr;
}

std::shared_ptr<TFakeBrowser> TFakeRuntime::FindAnyBrowser(BrowserId id) const {
    for (auto* component : FComponents)
        if (auto browser = component->Browser(id)) return browser;
    return nullptr;
}

bool TFakeRuntime::ConsumeCreation() {
    ++FAttempts;
    // With two refusals set on a ready runtime, the first two calls refuse and count down to 0,
    // and the third is accepted.
    if (FReady && FRefusals == 0) return true;
    if (FReady) --FRefusals;  // a runtime that is not ready refuses without using up a refusal
    ++FRefused;
    return false;
}

TFakeComponent* TFakeRuntime::FindComponent(int serial) const {
    for (auto* component : FComponents)
        if (component->Serial() == serial) return component;
    return nullptr;
}

void TFakeRuntime::Forget(TFakeComponent* component) {
    // Taken off the list before the handler is told, so the handler no longer finds it there. The
    // component is still in its destructor, so its serial can be read.
    std::erase(FComponents, component);
    if (FOnComponentDestroyed) FOnComponentDestroyed(component->Serial());
}

void TFakeRuntime::RecordScript(TExecutedScript script) {
    std::lock_guard lock(FScriptLock);
    FScripts.push_back(std::move(script));
}

}  // namespace lorivan::fakes
