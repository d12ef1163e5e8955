// TMailerForm: creating the browsers, picking the main browser, its events and the start URL.
#include "main/MailerForm.h"
#include "main/Messages.h"

namespace lorivan::main {

void TMailerForm::CreateBrowsers() {
    ShowStatus(kLoadingText);
    FNotificationWindow = FForm->Handle();

    FBrowserHost = FForm->CreateBrowserHost(true, {}, false);
    FBrowserHost->SetOnResize([this](const platform::TRect& bounds) {
        const platform::BrowserId id = FMainId;
        if (FBrowser && id != 0) FBrowser->ResizeBrowser(id, bounds);
    });
    FSessionHost = FForm->CreateBrowserHost(false, {0, 0, kSessionWidth, kSessionHeight}, false);
    FSessionWindow = FSessionHost->Handle();

    FSessionTimer = FForm->CreateTimer(kSessionInterval, false, [this] {
        // The background login's time limit ends the session run here.
        FSessionTimer->SetEnabled(false);
    });

    // Without a runtime the window keeps showing its status text.
    if (!FRuntime) return;
    FSession = FRuntime->CreateComponent(FSessionClient);
    FBrowser = FRuntime->CreateComponent(*this);

    FCreateTimer = FForm->CreateTimer(kCreateInterval, false, [this] { TryCreateBrowser(); });
    TryCreateBrowser();
}

void TMailerForm::TryCreateBrowser() {
    if (FCreateTimer) FCreateTimer->SetEnabled(false);
    if (FClosing || FBrowserPending || FBrowserReady || !FBrowser || !FBrowserHost) return;
    platform::TCreateBrowserParams params;
    params.Parent = FBrowserHost->Handle();
    params.Bounds = FBrowserHost->ClientRect();
    params.Url = "about:blank";
    FBrowserPending = FBrowser->CreateBrowser(params);
    // A runtime that is not ready yet is asked again after the interval.
    if (!FBrowserPending) FCreateTimer->SetEnabled(true);
}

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

// Opens the stored start URL in the main browser. The choice between web mail and local
// mail, the first-start decision by start mode, and the login attempt are not made here:
// this loads the web mail address as stored, or the empty page when there is none.
void TMailerForm::ApplyStartUrl(bool attemptLogin) {
    if (FClosing) return;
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
    if (!browser || !FRuntime) return;
    FInitialLaunch = false;

    FRuntime->PostTask([browser, url = startup.Url] {
        if (!browser->IsValid()) return;
        platform::FramePtr frame = browser->MainFrame();
        if (!frame) return;
        if (url.empty())
            browser->LoadUrl("about:blank");
        else if (frame->Url() == url)
            browser->Reload();
        else
            browser->LoadUrl(url);
    });
}

void TMailerForm::CloseBrowserWindow() {
    // Closing the secondary browsers before the main one, and waiting for the page to save
    // its work, is the closing protocol's part; here every browser is asked to close.
    if (!FRuntime || !FBrowser) return;
    FRuntime->PostTask([this] {
        if (FBrowser) FBrowser->CloseAllBrowsers();
    });
}

// ---- Main component events (runtime UI thread) -----------------------------------------

void TMailerForm::OnAfterCreated(const platform::BrowserPtr& browser) {
    const platform::BrowserId id = browser->Identifier();
    if (FMainId == 0 && !browser->IsPopup() && FBrowser && FBrowser->IsOwnBrowser(id)) {
        FMainId = id;
        FDocuments[id] = TMailerDocument{};
        PostNotification(WM_BROWSER_CREATED);
        return;
    }
    // Any other browser is a pop-up opened from a page; pop-up routing takes it over.
}

void TMailerForm::OnBeforeClose(const platform::BrowserPtr& browser) {
    FDocuments.erase(browser->Identifier());
    if (FBrowser && FBrowser->BrowserCount() == 0) PostNotification(WM_BROWSERS_GONE);
}

void TMailerForm::OnTitleChange(const platform::BrowserPtr& browser, const std::string& title) {
    if (browser->Identifier() != FMainId) return;  // message windows keep their own titles
    {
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

}  // namespace lorivan::main
