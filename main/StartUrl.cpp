/*
 * Decides whether an apply opens the local mail or the online address, and carries that out in the
 * main browser. Prepare uses up the one-shot flags and fills the closure that RunApply acts on. An
 * automatic start that goes online leaves FAutoOpening set; TryOpenLocal may then switch to the
 * local mail once, unless AutoOpeningOnBrowse has cleared the flag before.
 */
#include "main/StartUrl.h"

#include "main/AutoLoginUrls.h"
#include "main/OnlineSession.h"
#include "offline/PageRules.h"

namespace lorivan::main {

using settings::TMailerStartupMode;

std::string LocalMailUrl(const std::string& origin) {
    return origin.empty() ? std::string() : origin + kLocalMailPath;
}

TStartDecision DecideStart(TMailerStartupMode mode, bool connected) {
    switch (mode) {
        case TMailerStartupMode::msOffline: return {true, false};
        case TMailerStartupMode::msAutomatic: return connected ? TStartDecision{false, true} : TStartDecision{true, false};
        case TMailerStartupMode::msOnline: return {false, false};
    }
    // A value outside the enum ends here and acts like msOnline.
    return {false, false};
}

TApplyClosure TStartUrlState::Prepare(const settings::TStartupSettings& settings, bool attemptLogin,
                                      const std::function<bool()>& connected, bool& wasOnline) {
    TApplyClosure closure;
    closure.AttemptLogin = attemptLogin;
    closure.Settings = settings;
    closure.AutomaticStart = FInitialLaunch && settings.StartupMode == TMailerStartupMode::msAutomatic;
    if (FInitialLaunch) {
        // Without a callback the start counts as not connected, so msAutomatic opens the local
        // mail. Later applies leave wasOnline as the caller passed it.
        wasOnline = connected ? connected() : false;
        closure.Local = DecideStart(settings.StartupMode, wasOnline).Local;
        FInitialLaunch = false;
    } else {
        closure.Local = FLocalStartup;
    }
    // Cleared on the first apply too, where the start mode decides instead, so a request made
    // before it does not reach the second.
    FLocalStartup = false;
    return closure;
}

void TOnlineSession::RunApply(const TApplyClosure& closure) {
    platform::BrowserPtr browser = MainBrowser();
    if (!browser || !browser->IsValid()) return;
    platform::FramePtr frame = browser->MainFrame();
    if (!frame) return;
    FLogin.Reset();
    const settings::TStartupSettings& settings = closure.Settings;
    const std::string origin = UrlOrigin(settings.Url);
    FAutoOpening = closure.AutomaticStart && !closure.Local;
    // Comes before the new settings are stored: the idle state keeps a session browser still being
    // created from loading the new address.
    CloseSession();
    // Compares with the old values, so it must stay above the assignments. A new origin or login
    // does not have to sit out the wait of the previous one.
    if (origin != FPreviewOrigin || FSessionSettings.ProtectedLogin != settings.ProtectedLogin) FSessionAfter = 0;
    FSessionSettings = settings;
    FPreviewOrigin = origin;
    FHost.DragSetOrigin(origin);
    FPreviewExternal = settings.OpenPreviewLinksExternally;
    for (auto& [id, document] : FDocuments) {
        document->Invalidate();
        if (document->IsDetail()) {
            platform::BrowserPtr detail = FBrowser ? FBrowser->FindBrowser(id) : nullptr;
            if (detail && detail->IsValid()) detail->CloseBrowser();
        }
    }
    // A local start without an origin has no address to open and goes on to the online branch.
    if (closure.Local && !origin.empty()) {
        browser->LoadUrl(LocalMailUrl(origin));
        return;
    }
    if (closure.AttemptLogin && !settings.ProtectedLogin.empty() && !origin.empty()) FLogin.Arm(settings, origin);
    if (settings.Url.empty())
        browser->LoadUrl("about:blank");
    else if (frame->Url() == settings.Url)
        browser->Reload();
    else
        browser->LoadUrl(settings.Url);
}

bool TOnlineSession::TryOpenLocal(const platform::FramePtr& frame, const std::string& url) {
    if (!FAutoOpening || FHost.Closing() || FHost.ClosingDetails() || FPreviewOrigin.empty()) return false;
    if (UrlOrigin(url) != FPreviewOrigin) return false;
    if (offline::OfflinePageKind(FPreviewOrigin, url) == offline::kKindShell) return false;
    // Cleared before LoadUrl, so that the navigation started there cannot open the local mail
    // again.
    FAutoOpening = false;
    FLogin.Reset();
    platform::BrowserPtr browser = MainBrowser();
    if (frame && frame->IsMain() && browser)
        browser->LoadUrl(LocalMailUrl(FPreviewOrigin));
    return true;
}

void TOnlineSession::AutoOpeningOnBrowse(const platform::TBrowseRequest& request) {
    if (!FAutoOpening) return;
    // The blank page is exempt by name; by its origin alone it would end the automatic opening.
    if (request.UserGesture ||
        (request.Url != "about:blank" && UrlOrigin(request.Url) != FPreviewOrigin))
        FAutoOpening = false;
}

}  // namespace lorivan::main
