// TMailerForm: creating the browsers, picking the main browser, its events and the start URL.
#include "main/MailerForm.h"
#include "main/Messages.h"

namespace lorivan::main {

// Runs once a start URL is set and no component exists yet; ApplyStartUrl calls it. The order
// matters: the hosts come first because the session component and the main browser are created
// inside their windows, and FOnline comes before FBrowser because the component's events are
// passed on to it.
void TMailerForm::CreateBrowsers() {
    ShowStatus(kLoadingText);
    // PostNotification drops messages while this is 0, so it is set before any browser can be
    // created; otherwise WM_BROWSER_CREATED would be lost and FBrowserReady would stay false.
    FNotificationWindow = FForm->Handle();

    FBrowserHost = FForm->CreateBrowserHost(true, {}, false);
    // Until OnAfterCreated stores the main browser's id there is nothing to resize; ShowPage makes
    // up for sizes missed by then.
    FBrowserHost->SetOnResize([this](const platform::TRect& bounds) {
        const platform::BrowserId id = FMainId;
        if (FBrowser && id != 0) FBrowser->ResizeBrowser(id, bounds);
    });
    FSessionHost = FForm->CreateBrowserHost(false, {0, 0, kSessionWidth, kSessionHeight}, false);
    FSessionWindow = FSessionHost->Handle();

    // Created stopped; WM_SESSION_TIMER starts and stops it through SessionTimerMessage.
    FSessionTimer = FForm->CreateTimer(kSessionInterval, false, [this] { SessionTimeout(); });

    // Without a runtime no page can ever load: the window says so instead of "loading".
    if (!FRuntime) {
        ShowStatus(kRuntimeFailedText);
        return;
    }
    // OnMovedOrResized refreshes these values only once FOnline exists, so the first reading is
    // taken here, before the session can ask for it.
    RememberMonitor();
    if (FOptions.Plugins.MessageHosts) FMessageHosts = FOptions.Plugins.MessageHosts(*FForm);
    CreateDrag();
    ISessionHost& host = *this;
    FOnline = std::make_unique<TOnlineSession>(*FRuntime, host, *FOptions.Platform.DataProtection,
                                               *FOptions.Platform.System);
    FOnline->CreateSessionComponent(FSessionWindow);
    FBrowser = FRuntime->CreateComponent(*this);
    FOnline->SetMainComponent(FBrowser.get());

    // The timer has to exist before the first attempt, because a failed attempt enables it without
    // a null check.
    FCreateTimer = FForm->CreateTimer(kCreateInterval, false, [this] { TryCreateBrowser(); });
    TryCreateBrowser();
}

// One attempt per tick: the timer is stopped first and started again only if the runtime refuses.
// A tick that comes after closing began, or while a browser is pending or ready, ends here, so no
// second main browser is requested.
void TMailerForm::TryCreateBrowser() {
    if (FCreateTimer) FCreateTimer->SetEnabled(false);
    if (FClosing || FBrowserPending || FBrowserReady || !FBrowser || !FBrowserHost) return;
    platform::TCreateBrowserParams params;
    params.Parent = FBrowserHost->Handle();
    params.Bounds = FBrowserHost->ClientRect();
    // The real page is loaded later by ApplyStartUrl, after WM_BROWSER_CREATED has arrived.
    params.Url = "about:blank";
    // While this is true OnCloseQuery does not let the window close at once; BrowserCreated clears
    // it and, if closing has begun meanwhile, closes the new browser.
    FBrowserPending = FBrowser->CreateBrowser(params);
    // A runtime that is not ready yet is asked again after the interval.
    if (!FBrowserPending) FCreateTimer->SetEnabled(true);
}

// Returns null before the main browser exists or once the component no longer finds it. The id is
// read once, so the test for 0 and the lookup use the same value.
platform::BrowserPtr TMailerForm::MainBrowser() {
    const platform::BrowserId id = FMainId;
    if (!FBrowser || id == 0) return nullptr;
    return FBrowser->FindBrowser(id);
}

void TMailerForm::ShowPage() {
    FForm->SetStatusVisible(false);
    if (!FBrowserHost) return;
    FBrowserHost->SetVisible(true);
    const platform::BrowserId id = FMainId;
    if (FBrowser && id != 0) FBrowser->ResizeBrowser(id, FBrowserHost->ClientRect());
}

// Window thread: the start mode is decided here at the first apply that reaches the ready
// browser; the closure on the runtime's UI thread loads the local mail or the web mail.
void TMailerForm::ApplyStartUrl(bool attemptLogin) {
    if (FClosing) return;
    // Kept for the second pass. At launch ApplyStartUrl(true) creates the browsers and returns
    // below because none is ready; BrowserCreated then calls it again with this stored true.
    FLoginWhenReady = attemptLogin;
    const settings::TStartupSettings startup = FStartup;
    if (startup.Url.empty())
        ShowStatus(kChooseSettingsText);
    else if (!FBrowser)
        CreateBrowsers();

    // Repeated by WM_BROWSER_CREATED once the main browser exists.
    if (!FBrowserReady) return;
    if (!startup.Url.empty()) ShowPage();

    platform::BrowserPtr browser = MainBrowser();
    if (!browser || !FRuntime || !FOnline) return;
    // Prepare works on a local copy that is written back afterwards, so the next CheckConnectivity
    // compares against the same state. The connection test is passed as a function and runs only
    // if Prepare calls it.
    bool wasOnline = FWasOnline;
    const TApplyClosure closure =
        FStart.Prepare(startup, attemptLogin, [this] { return FOptions.Platform.System->IsConnected(); }, wasOnline);
    FWasOnline = wasOnline;
    // The closure is captured by value, since this call has returned by the time the task may run.
    PostToUi([this, closure] {
        if (FOnline) FOnline->RunApply(closure);
    });
}

// Works in two stages: clearing the flag stops a login that still waits for the browser, and the
// posted task resets one the session already knows about.
void TMailerForm::CancelPendingLogin() {
    FLoginWhenReady = false;
    if (!FBrowserReady || !FRuntime) return;
    PostToUi([this] {
        platform::BrowserPtr browser = MainBrowser();
        if (FOnline && browser && browser->IsValid()) FOnline->ResetLogin();
    });
}

void TMailerForm::ApplyPreviewPreference(bool external) {
    if (!FBrowserReady || FClosing || !FRuntime) return;
    PostToUi([this, external] {
        if (FOnline) FOnline->ApplyPreviewPreference(external);
    });
}

// Stops its own timer, so one start gives one timeout. While closing it does nothing, because
// CloseBrowserWindow ends the session itself.
void TMailerForm::SessionTimeout() {
    if (FSessionTimer) FSessionTimer->SetEnabled(false);
    if (FClosing || !FRuntime) return;
    PostToUi([this] {
        if (FOnline) FOnline->CloseSession();
    });
}

void TMailerForm::PostToUi(std::function<void()> work) {
    if (!FRuntime) return;
    // The task holds its own reference to the life record, which may outlive the window. The lock
    // is held for the whole of the work, so the destructor waits for a running task and later ones
    // find Alive false. The work must therefore never wait for the window thread, or both would
    // hang during destruction.
    FRuntime->PostTask([life = FLife, work = std::move(work)] {
        std::lock_guard lock(life->Lock);
        if (life->Alive) work();
    });
}

void TMailerForm::RunQueuedWork() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(FQueueLock);
        // The list is taken out under the lock but run without it, so an item may call
        // QueueToWindow itself. With three items queued before the first message is handled, that
        // message runs all three and the next two find an empty list.
        work.swap(FQueued);
    }
    for (auto& item : work) item();
}

// ---- Main component events (runtime UI thread) -----------------------------------------

void TMailerForm::OnAfterCreated(const platform::BrowserPtr& browser) {
    const platform::BrowserId id = browser->Identifier();
    // Only the first own browser that is not a pop-up becomes the main one. Its id is stored and
    // the session told before the message is posted, because the window thread's answer,
    // ApplyStartUrl, looks the browser up by that id.
    if (FMainId == 0 && !browser->IsPopup() && FBrowser && FBrowser->IsOwnBrowser(id)) {
        FMainId = id;
        if (FOnline) FOnline->MainCreated(browser);
        PostNotification(WM_BROWSER_CREATED);
        return;
    }
    // Any other browser is a pop-up opened from a page; pop-up routing takes it over.
    if (FOnline) FOnline->OnPopupCreated(browser);
}

void TMailerForm::OnBeforeClose(const platform::BrowserPtr& browser) {
    // The session hears of it first, since CheckDetailsClosed relies on its document count. While
    // closing, that check asks for the main browser to be closed once its document is the only one
    // left; BrowsersGone ignores its message unless closing has begun.
    if (FOnline) FOnline->OnBrowserClosed(browser);
    if (!FBrowser) return;
    if (FBrowser->BrowserCount() > 0)
        CheckDetailsClosed();
    else
        PostNotification(WM_BROWSERS_GONE);
}

void TMailerForm::OnTitleChange(const platform::BrowserPtr& browser, const std::string& title) {
    if (FOnline && FOnline->OnDetailTitle(browser, title)) return;  // a message window's own title
    if (browser->Identifier() != FMainId) return;
    {
        // The message carries no text; TitleChanged reads this field on the window thread. If the
        // title changes twice before that, both messages show the latest one.
        std::lock_guard lock(FTitleLock);
        FPendingTitle = title;
    }
    PostNotification(WM_TITLE_CHANGED);
}

std::optional<platform::TResourceResponse> TMailerForm::OnGetResourceHandler(
    const platform::BrowserPtr& browser, const platform::FramePtr& frame,
    const platform::TResourceRequest& request) {
    if (!FOffline) return std::nullopt;
    return FOffline->Resource(browser, frame, request);
}

std::shared_ptr<platform::IResponseFilter> TMailerForm::OnGetResourceResponseFilter(
    const platform::BrowserPtr& browser, const platform::FramePtr& frame,
    const platform::TResourceRequest& request, const platform::TResponseInfo& response) {
    if (!FOffline) return nullptr;
    return FOffline->Response(browser, frame, request, response);
}

void TMailerForm::OnResourceLoadComplete(const platform::BrowserPtr& browser,
                                         const platform::FramePtr& frame,
                                         const platform::TResourceRequest& request,
                                         const platform::TResponseInfo& response,
                                         platform::TUrlRequestStatus status,
                                         int64_t receivedBytes) {
    if (FOffline) FOffline->CompleteRequest(browser, frame, request, response, status, receivedBytes);
}

// ---- Online session events (runtime UI thread) ------------------------------------------

bool TMailerForm::OnBeforePopup(const platform::BrowserPtr& opener, const platform::FramePtr& frame,
                                const platform::TPopupRequest& request, platform::TPopupWindow& window) {
    return FOnline ? FOnline->OnBeforePopup(opener, frame, request, window, false) : false;
}

void TMailerForm::OnBeforePopupAborted(const platform::BrowserPtr& opener, int popupId) {
    if (FOnline) FOnline->OnBeforePopupAborted(opener, popupId);
}

bool TMailerForm::OnBeforeBrowse(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                                 const platform::TBrowseRequest& request) {
    return FOnline ? FOnline->OnBeforeBrowse(browser, frame, request) : false;
}

void TMailerForm::OnAddressChange(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                                  const std::string& url) {
    if (FOnline) FOnline->OnAddressChange(browser, frame, url);
}

void TMailerForm::OnLoadEnd(const platform::BrowserPtr& browser, const platform::FramePtr& frame, int httpStatus) {
    if (FOnline) FOnline->OnLoadEnd(browser, frame, httpStatus);
}

void TMailerForm::OnLoadError(const platform::BrowserPtr& browser, const platform::FramePtr& frame, int errorCode,
                              const std::string&, const std::string& failedUrl) {
    if (FOnline) FOnline->OnLoadError(browser, frame, errorCode, failedUrl);
}

bool TMailerForm::OnProcessMessageReceived(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                                           const platform::TProcessMessage& message) {
    return FOnline ? FOnline->OnProcessMessageReceived(browser, frame, message) : false;
}

bool TMailerForm::OnBeforeDownload(const platform::BrowserPtr& browser, const platform::TDownloadItem& item,
                                   std::shared_ptr<platform::IDownloadCallback> callback) {
    return FOnline ? FOnline->OnBeforeDownload(browser, item, callback) : false;
}

// ---- What the online session asks of the window ----------------------------------------

void TMailerForm::Post(uint32_t message, intptr_t wParam) { PostNotification(message, wParam); }

// The item is stored before the message goes out, so the message always finds it. It is posted
// directly and not through PostNotification, so queued work also runs before the browsers exist.
void TMailerForm::QueueToWindow(std::function<void()> work) {
    {
        std::lock_guard lock(FQueueLock);
        FQueued.push_back(std::move(work));
    }
    FForm->PostMessage(WM_QUEUED_WORK);
}

// Reads the form on the window thread and keeps copies, so WorkArea and Dpi can answer from
// another thread without touching the form.
void TMailerForm::RememberMonitor() {
    platform::TRect area{0, 0, 1920, 1080};
    if (FOptions.Plugins.WorkArea) area = FOptions.Plugins.WorkArea(*FForm);
    const int dpi = FForm->Dpi();
    std::lock_guard lock(FMonitorLock);
    // An empty area or a dpi of 0 leaves the previous value in place. Without the plug-in the 1920
    // by 1080 default above passes this test and is stored.
    if (area.Width > 0 && area.Height > 0) FWorkArea = area;
    if (dpi > 0) FDpi = dpi;
}

platform::TRect TMailerForm::WorkArea() {
    std::lock_guard lock(FMonitorLock);
    return FWorkArea;
}

int TMailerForm::Dpi() {
    std::lock_guard lock(FMonitorLock);
    return FDpi;
}

void TMailerForm::Warn(const std::string& text) {
    // The session's warnings (a link the default browser could not open) carry the plain
    // program name, not the window's title with its version.
    FForm->MessageBox(platform::TMessageKind::mkWarning, text, platform::TMessageButtons::mbOk,
                      platform::TMessageResult::mrOk, kWarningCaption);
}

bool TMailerForm::HubReceive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                             const platform::TProcessMessage& message, const std::string& key) {
    return FOffline ? FOffline->Receive(browser, frame, message, key) : false;
}

void TMailerForm::HubForget(platform::BrowserId id) {
    if (FOffline) FOffline->Forget(id);
}

// Without a hub both folders come back as empty text, so a caller has to test for that before
// building a path from them.
std::string TMailerForm::HubDataFolder() { return FOffline ? FOffline->DataFolder() : std::string(); }
std::string TMailerForm::HubDefaultDataFolder() { return FOffline ? FOffline->DefaultDataFolder() : std::string(); }
bool TMailerForm::HubAvailable() { return FOffline ? FOffline->Available() : false; }

}  // namespace lorivan::main
