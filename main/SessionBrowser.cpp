/*
 * Runs one background login at a time in a hidden browser. StartSessionLogin gathers the
 * conditions and creates the browser on about:blank; SessionCreated loads the start page,
 * SessionLoadEnd injects the login script, and SessionBeforeBrowse lets through only navigations
 * that fit the current FSessionState. TSessionClient hands the browser's events to these methods.
 * A loaded page that does not fit the state leads to CloseSession, and SessionClosed then clears
 * FSessionLive so that another run can start.
 */
#include "main/SessionBrowser.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "desktop/UrlRules.h"
#include "main/AutoLogin.h"
#include "main/Messages.h"
#include "main/OnlineSession.h"
#include "offline/PageRules.h"

namespace lorivan::main {

namespace {

bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload does not throw; a query that fails counts as no such entry.
    return std::filesystem::exists(path, error);
}

bool IsPost(const std::string& method) {
    std::string upper = method;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper == "POST";
}

}  // namespace

bool SessionLoginAllowed(const TSessionConditions& c) {
    if (c.ClosingDetails || c.Closing || c.Live) return false;
    if (c.ProtectedLogin.empty() || c.PreviewOrigin.empty()) return false;
    if (UrlOrigin(c.SettingsUrl) != c.PreviewOrigin) return false;
    if (c.Now < c.After) return false;
    if (c.DataFolder.empty()) return false;
    const std::filesystem::path folder(c.DataFolder);
    if (Exists(folder / "locked") || Exists(folder / "revoked")) return false;
    if (!c.DefaultDataFolder.empty() && Exists(c.DefaultDataFolder + ".disabled")) return false;
    if (!c.MainValid) return false;
    if (c.MainKind != offline::kKindShell && c.MainKind != offline::kKindWeb) return false;
    // A main window showing the shell may log in without local data; one showing a web page needs
    // Available as well.
    if (!c.Available && c.MainKind != offline::kKindShell) return false;
    return true;
}

// ---- TSessionClient ---------------------------------------------------------------------

void TSessionClient::OnAfterCreated(const platform::BrowserPtr& browser) { FOwner.SessionCreated(browser); }
void TSessionClient::OnBeforeClose(const platform::BrowserPtr&) { FOwner.SessionClosed(); }
bool TSessionClient::OnBeforeBrowse(const platform::BrowserPtr&, const platform::FramePtr& frame,
                                    const platform::TBrowseRequest& request) {
    return FOwner.SessionBeforeBrowse(frame, request);
}
void TSessionClient::OnLoadEnd(const platform::BrowserPtr&, const platform::FramePtr& frame, int httpStatus) {
    FOwner.SessionLoadEnd(frame, httpStatus);
}
void TSessionClient::OnLoadError(const platform::BrowserPtr&, const platform::FramePtr& frame, int errorCode,
                                 const std::string&, const std::string&) {
    FOwner.SessionLoadError(frame, errorCode);
}

// ---- The run ----------------------------------------------------------------------------

void TOnlineSession::CreateSessionComponent(platform::NativeWindow hostWindow) {
    FSessionWindow = hostWindow;
    // The client comes first because the component is created with a reference to it. A repeated
    // call changes only the window and keeps both objects.
    if (!FSessionClient) FSessionClient = std::make_unique<TSessionClient>(*this);
    if (!FSession) FSession = FRuntime.CreateComponent(*FSessionClient);
}

void TOnlineSession::DestroySessionComponent() {
    // The browser reference is dropped before the component that created it. The client stays and
    // serves a later CreateSessionComponent.
    FSessionBrowser.reset();
    FSession.reset();
}

void TOnlineSession::StartSessionLogin() {
    TSessionConditions conditions;
    conditions.ClosingDetails = FHost.ClosingDetails();
    conditions.Closing = FHost.Closing();
    conditions.Live = FSessionLive;
    conditions.ProtectedLogin = FSessionSettings.ProtectedLogin;
    conditions.PreviewOrigin = FPreviewOrigin;
    conditions.SettingsUrl = FSessionSettings.Url;
    conditions.Now = FSystem.TickCount64();
    conditions.After = FSessionAfter;
    // The cheap tests first; the hub and the disk only when they pass.
    if (conditions.ClosingDetails || conditions.Closing || conditions.Live || conditions.ProtectedLogin.empty() ||
        conditions.PreviewOrigin.empty() || conditions.Now < conditions.After)
        return;
    conditions.DataFolder = FHost.HubDataFolder();
    conditions.DefaultDataFolder = FHost.HubDefaultDataFolder();
    platform::BrowserPtr main = MainBrowser();
    conditions.MainValid = main && main->IsValid();
    if (conditions.MainValid) {
        platform::FramePtr frame = main->MainFrame();
        // Without a main frame the kind stays empty and matches neither of the two allowed kinds.
        conditions.MainKind = frame ? offline::OfflinePageKind(FPreviewOrigin, frame->Url()) : std::string();
    }
    conditions.Available = FHost.HubAvailable();
    if (!SessionLoginAllowed(conditions) || !FSession) return;

    // The wait counts from the start of a run: one begun at tick 1000000 holds off the next until
    // 1300000, unless RunApply resets it to 0. State and flag are set before CreateBrowser because
    // SessionCreated closes a browser that finds any other state.
    FSessionAfter = conditions.Now + kSessionWaitAfterRun;
    FSessionState = TLoginState::lsAwaitingRequest;
    FSessionLive = true;
    platform::TCreateBrowserParams params;
    params.Parent = FSessionWindow;
    params.Bounds = {0, 0, kSessionBrowserWidth, kSessionBrowserHeight};
    params.Url = "about:blank";
    params.Hidden = true;
    if (FSession->CreateBrowser(params)) {
        FHost.Post(WM_SESSION_TIMER, 1);
    } else {
        // With no browser there will be no SessionClosed, so the run is undone here, and the wait
        // of 300000 set above is replaced by the shorter 10000.
        FSessionLive = false;
        FSessionState = TLoginState::lsIdle;
        FSessionAfter = FSystem.TickCount64() + kSessionWaitAfterFailure;
    }
}

void TOnlineSession::CloseSession() {
    // Idle is set even when there is no browser yet: if one is still being created, SessionCreated
    // sees the state and closes it. FSessionLive stays set until SessionClosed, so no second run
    // can overlap.
    FSessionState = TLoginState::lsIdle;
    if (FSessionBrowser && FSessionBrowser->IsValid()) FSessionBrowser->CloseBrowser();
}

void TOnlineSession::SessionCreated(const platform::BrowserPtr& browser) {
    FSessionBrowser = browser;
    if (FHost.ClosingDetails() || FSessionState != TLoginState::lsAwaitingRequest) {
        CloseSession();
        return;
    }
    browser->LoadUrl(FSessionSettings.Url);
}

bool TOnlineSession::SessionBeforeBrowse(const platform::FramePtr& frame, const platform::TBrowseRequest& request) {
    // Every navigation is refused unless the run expects it.
    if (!frame || !frame->IsMain()) return true;
    // True refuses a navigation, false lets it go on. The blank page is the one the browser is
    // created with, so it passes in every state.
    if (request.Url == "about:blank") return false;
    if (request.UserGesture || FHost.ClosingDetails() || FPreviewOrigin.empty() ||
        UrlOrigin(request.Url) != FPreviewOrigin)
        return true;
    const std::string& start = FSessionSettings.Url;
    switch (FSessionState) {
        case TLoginState::lsAwaitingRequest:
            // The form with a slash covers a start address that is a bare host, which a browser
            // completes with "/".
            if (request.Url == start || request.Url == start + "/") {
                FSessionState = TLoginState::lsWaitingForPage;
                return false;
            }
            return true;
        case TLoginState::lsWaitingForPage:
            // Redirects and webmail start addresses within the origin pass on the way to the login
            // page. The state does not change, so there may be several.
            return !(request.IsRedirect || desktop::IsWebmailStartUrl(FPreviewOrigin, request.Url));
        case TLoginState::lsScriptInjected:
            // Only a POST leads out of this state. Once it is lsSubmitting, a further request
            // passes only as a redirect, so the form is not sent twice.
            if (IsPost(request.Method)) {
                FSessionState = TLoginState::lsSubmitting;
                return false;
            }
            return true;
        case TLoginState::lsSubmitting:
            return !request.IsRedirect;
        case TLoginState::lsIdle:
            return true;
    }
    return true;
}

void TOnlineSession::SessionLoadEnd(const platform::FramePtr& frame, int httpStatus) {
    if (!frame || !frame->IsMain()) return;
    const std::string url = frame->Url();
    if (url == "about:blank") return;
    const std::string& start = FSessionSettings.Url;
    // After the POST the state is lsSubmitting, so the page that follows the login is not expected
    // either and closes the browser. This is how a completed run ends.
    const bool expected = !FHost.ClosingDetails() && FSessionState == TLoginState::lsWaitingForPage &&
                          httpStatus >= 200 && httpStatus <= 299 && UrlOrigin(url) == FPreviewOrigin &&
                          (url == start || url == start + "/" || desktop::IsWebmailStartUrl(FPreviewOrigin, url));
    if (!expected) {
        CloseSession();
        return;
    }
    // The state goes first: the form's POST may be seen before the script call returns.
    FSessionState = TLoginState::lsScriptInjected;
    if (!InjectLoginScript(FProtection, FSessionSettings, FPreviewOrigin, frame)) CloseSession();
}

void TOnlineSession::SessionLoadError(const platform::FramePtr& frame, int errorCode) {
    // Code -3 leaves the run as it is; any other error in the main frame ends it.
    if (!frame || !frame->IsMain() || errorCode == -3) return;
    CloseSession();
}

void TOnlineSession::SessionClosed() {
    FSessionBrowser.reset();
    // Has to come before the early returns below; a flag left set would make StartSessionLogin
    // refuse every later run.
    FSessionLive = false;
    FHost.Post(WM_SESSION_TIMER, 0);
    if (FHost.ClosingDetails()) {
        FHost.ContinueClosing();
        return;
    }
    if (FHost.Closing()) return;
    platform::BrowserPtr main = MainBrowser();
    if (!main || !main->IsValid()) return;
    platform::FramePtr frame = main->MainFrame();
    if (!frame) return;
    // The script is sent however the run ended. It uses optional chaining, so a page without the
    // called function ignores it.
    const std::string kind = offline::OfflinePageKind(FPreviewOrigin, frame->Url());
    if (kind == offline::kKindShell || kind == offline::kKindWeb)
        frame->ExecuteJavaScript(kReauthenticatedScript, frame->Url(), 0);
}

}  // namespace lorivan::main
