/*
 * Follows the main browser and its message windows through the runtime's callbacks, from creation
 * over navigation, loading and page messages to closing. FDocuments holds the documents of tracked
 * browsers by identifier, and FPendingPopups those of pop-ups allowed but not yet created;
 * OnPopupCreated moves a document from the second to the first. A main-frame navigation that goes
 * ahead invalidates the document, a successful load binds it again, and mailbox messages count
 * only with the token of that binding. Navigations and loads of the main browser also drive the
 * login run in FLogin, and failed ones may lead to a local page.
 */
#include "main/BrowserEvents.h"

#include <algorithm>
#include <cctype>

#include "desktop/PreviewLinks.h"
#include "desktop/UrlRules.h"
#include "main/Messages.h"
#include "main/OnlineSession.h"
#include "offline/PageRules.h"

namespace lorivan::main {

using desktop::TMailerDocument;
using platform::BrowserPtr;
using platform::FramePtr;

namespace {

bool IsGet(const std::string& method) {
    std::string upper = method;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper == "GET";
}

// Null means either too few arguments or an argument of another type, so callers need one test for
// both. The pointer leads into the message and is valid only as long as it is.
const std::string* StringArg(const platform::TProcessMessage& message, std::size_t index) {
    if (index >= message.Args.size()) return nullptr;
    return std::get_if<std::string>(&message.Args[index]);
}

}  // namespace

// Decides what OnLoadError does: a listed code leads to the local page or the offer of it, any
// other code does not.
bool IsNetworkLossError(int errorCode) {
    switch (errorCode) {
        case -7: case -21: case -100: case -101: case -102: case -104: case -105: case -106: case -109:
        case -118: case -137:
            return true;
        default:
            return false;
    }
}

std::string OpenAsPopupScript(const std::string& url) {
    // JsonString supplies the quotes and escapes, so that a quote inside the URL cannot end the
    // script's string early.
    return "window.open(" + offline::JsonString(url) + ",\"_blank\",\"noopener\");";
}

TOnlineSession::TOnlineSession(platform::IBrowserRuntime& runtime, ISessionHost& host,
                               platform::IDataProtection& protection, platform::ISystem& system)
    : FRuntime(runtime), FHost(host), FProtection(protection), FSystem(system), FLogin(protection) {
    FWarnLink->Host = &host;
}

TOnlineSession::~TOnlineSession() {
    {
        std::lock_guard held(FWarnLink->Lock);
        // Cut under the lock that the warning callback in OpenExternalLink holds while it uses the
        // host: the callback either finishes first or finds null.
        FWarnLink->Host = nullptr;
    }
    DestroySessionComponent();
    // Documents of browsers that are gone with their component close nothing.
    for (auto& [id, document] : FDocuments) document->Release();
    for (auto& [id, document] : FPendingPopups) document->Release();
}

BrowserPtr TOnlineSession::MainBrowser() const {
    // Read once, so that the zero test and the lookup use the same identifier.
    const platform::BrowserId id = FMainId;
    if (!FBrowser || id == 0) return nullptr;
    return FBrowser->FindBrowser(id);
}

bool TOnlineSession::IsMain(const BrowserPtr& browser) const {
    return browser && FMainId != 0 && browser->Identifier() == FMainId;
}

TMailerDocument* TOnlineSession::Document(platform::BrowserId id) {
    // The map keeps ownership: the pointer is dead once OnBrowserClosed erases the entry, and null
    // stands for a browser that is not tracked.
    auto it = FDocuments.find(id);
    return it == FDocuments.end() ? nullptr : it->second.get();
}

void TOnlineSession::Bind(const BrowserPtr& browser, TMailerDocument& document, const FramePtr& frame) {
    desktop::BindMailboxPage(document, frame, FPreviewOrigin, IsMain(browser), FPreviewExternal);
}

void TOnlineSession::MainCreated(const BrowserPtr& browser) {
    FMainId = browser->Identifier();
    FDocuments[browser->Identifier()] = std::make_unique<TMailerDocument>();
}

// ---- Pop-ups ----------------------------------------------------------------------------

bool TOnlineSession::OnBeforePopup(const BrowserPtr& opener, const FramePtr& frame,
                                   const platform::TPopupRequest& request, platform::TPopupWindow& window,
                                   bool fromSession) {
    // True refuses the pop-up and false lets it open. While the message windows are being closed,
    // no new one may start.
    if (FHost.ClosingDetails() || fromSession) return true;
    const bool fromMain = IsMain(opener);
    // A pop-up that is not a message window is the runtime's own window and not tracked.
    auto letThrough = [] { return false; };
    TMailerDocument* openerDocument = opener ? Document(opener->Identifier()) : nullptr;
    if (!opener || !openerDocument) return letThrough();

    const std::string frameUrl = frame ? frame->Url() : std::string();
    std::string key;
    if (offline::OfflinePageKind(FPreviewOrigin, request.TargetUrl) == offline::kKindDetail) {
        // A local message page opens only if its exact URL was announced in FPopupUrl and the main
        // frame shows the shell page. The announcement is cleared on use, so it admits one pop-up.
        const bool announced = fromMain && frame && frame->IsMain() && !FPopupUrl.empty() &&
                               request.TargetUrl == FPopupUrl &&
                               offline::OfflinePageKind(FPreviewOrigin, frameUrl) == offline::kKindShell;
        if (!announced) return true;
        FPopupUrl.clear();
        key = request.TargetUrl;
    } else {
        // Web messages get a tracked window only on a user gesture in the main browser's home
        // page, from the same frame that reported itself ready. MessageWindowKey comes last
        // because it also fills `key`. Unlike an unannounced local page, a pop-up that fails here
        // is not refused but left to the runtime.
        const bool messageWindow =
            fromMain && request.UserGesture && request.Disposition == platform::TWindowDisposition::wdNewPopup &&
            frame && frame->IsMain() && openerDocument->MailboxReady && openerDocument->FrameId == frame->Identifier() &&
            desktop::IsMailboxHomeUrl(FPreviewOrigin, frameUrl) &&
            desktop::MessageWindowKey(FPreviewOrigin, request.TargetUrl, key);
        if (!messageWindow) return letThrough();
    }

    auto document = std::make_unique<TMailerDocument>();
    document->MessageKey = key;
    document->PopupId = request.PopupId;
    // Counts the open documents only, so pop-ups still pending do not move the next window
    // further.
    const int offset = desktop::CascadeOffset(static_cast<int>(FDocuments.size()));
    const desktop::TMessageHostFactory hosts = FHost.MessageHosts();
    const bool hosted =
        hosts ? document->CreateHost(hosts, [this](std::function<void()> work) { FRuntime.PostTask(std::move(work)); },
                                     offset, request.Features, window)
              : document->CreateHost(FHost.Dpi(), FHost.WorkArea(), offset, request.Features, window);
    if (!hosted) return letThrough();
    // A pop-up identifier the runtime gives twice replaces nothing that is still waiting.
    if (FPendingPopups.count(request.PopupId)) return letThrough();
    // The document waits here until OnPopupCreated claims it or OnBeforePopupAborted drops it.
    FPendingPopups[request.PopupId] = std::move(document);
    return false;
}

void TOnlineSession::OnBeforePopupAborted(const BrowserPtr& opener, int popupId) {
    // Only pop-ups of the main browser are put in the pending map, so an identifier reported for
    // another opener must not remove one of them.
    if (!IsMain(opener)) return;
    FPendingPopups.erase(popupId);
    FHost.CheckDetailsClosed();
}

void TOnlineSession::OnPopupCreated(const BrowserPtr& browser) {
    if (!browser || FMainId == 0 || browser->OpenerId() != FMainId) return;
    // The pending document is the one whose host window the browser was created in; without
    // host windows, the one of the pop-up request the runtime made the browser from.
    auto pending = FPendingPopups.end();
    const platform::NativeWindow parent = browser->HostWindow();
    // The zero test matters: documents without a host window have handle 0 too, and a browser
    // without a parent would match any of them.
    for (auto it = FPendingPopups.begin(); it != FPendingPopups.end() && parent != 0; ++it)
        if (it->second->HostHandle() == parent) pending = it;
    if (pending == FPendingPopups.end() && browser->PopupId() != 0) {
        auto byId = FPendingPopups.find(browser->PopupId());
        // A document that has a host window is matched by that window alone, never by the pop-up
        // identifier.
        if (byId != FPendingPopups.end() && byId->second->HostHandle() == 0) pending = byId;
    }
    if (pending == FPendingPopups.end()) return;  // the runtime's own window
    std::unique_ptr<TMailerDocument> document = std::move(pending->second);
    FPendingPopups.erase(pending);
    // The reference is taken before the pointer moves into the map; the object itself stays where
    // it is.
    TMailerDocument& placed = *document;
    FDocuments[browser->Identifier()] = std::move(document);
    // Counted down again in OnBrowserClosed by the same test on MessageKey, so that key must not
    // change kind while the window is open.
    if (offline::OfflinePageKind(FPreviewOrigin, placed.MessageKey) == offline::kKindDetail) ++FLocalDetails;
    // Closing may have begun between the request and the creation. The document stays in
    // FDocuments even then, and OnBrowserClosed removes it.
    if (FHost.ClosingDetails())
        browser->CloseBrowser();
    else
        placed.Attach(browser);
}

// ---- Navigation -------------------------------------------------------------------------

bool TOnlineSession::OnBeforeBrowse(const BrowserPtr& browser, const FramePtr& frame,
                                    const platform::TBrowseRequest& request) {
    if (!browser || !frame || !frame->IsMain()) return false;
    const platform::BrowserId id = browser->Identifier();
    TMailerDocument* document = Document(id);
    // A message window keeps to its own message: a URL that is neither accepted by the document
    // nor a start URL of the web mail is cancelled, whatever becomes of the link.
    if (document && document->IsDetail() && !document->AcceptDetail(FPreviewOrigin, request.Url) &&
        !desktop::IsWebmailStartUrl(FPreviewOrigin, request.Url)) {
        // Only the URL is passed on, so the request must be a GET the user asked for; the body of
        // a POST would be lost.
        if (request.UserGesture && !request.IsRedirect && IsGet(request.Method) &&
            desktop::IsExternalLinkUrl(request.Url) && UrlOrigin(request.Url) != FPreviewOrigin) {
            if (FPreviewExternal)
                OpenExternalLink(request.Url);
            else
                frame->ExecuteJavaScript(OpenAsPopupScript(request.Url), frame->Url(), 0);
        }
        return true;
    }
    // Reached only by navigations that were not cancelled above, so a refused link leaves the
    // message window's binding untouched.
    if (document) document->Invalidate();
    FHost.HubForget(id);
    const bool main = IsMain(browser);
    if (main) {
        AutoOpeningOnBrowse(request);
        // An announced pop-up belongs to the page being left and must not admit one from the next
        // page.
        FPopupUrl.clear();
        FHost.ClearSyncDisplay();
        CloseSession();
        FLocalPage = 0;
    }
    FHost.DragForget(id);
    // The login run is asked last, and only its answer can still cancel a navigation of the main
    // browser.
    return main ? FLogin.OnBeforeBrowse(request) : false;
}

void TOnlineSession::OnAddressChange(const BrowserPtr& browser, const FramePtr& frame, const std::string& url) {
    if (!browser || !frame || !frame->IsMain()) return;
    TMailerDocument* document = Document(browser->Identifier());
    if (!document) return;
    if (IsMain(browser) && offline::OfflinePageKind(FPreviewOrigin, url) != offline::kKindWeb) FHost.ClearSyncDisplay();
    if (desktop::IsMailboxUrl(FPreviewOrigin, url) &&
        (!document->IsDetail() || document->AcceptDetail(FPreviewOrigin, url))) {
        // An address can change without a load, as with history.pushState, and then no OnLoadEnd
        // follows to bind the page. During a load the binding is left to OnLoadEnd, and an
        // existing token is kept.
        if (!browser->IsLoading() && document->Token.empty()) Bind(browser, *document, frame);
        return;
    }
    document->Invalidate();
    FHost.DragForget(browser->Identifier());
}

void TOnlineSession::OnLoadEnd(const BrowserPtr& browser, const FramePtr& frame, int httpStatus) {
    if (!browser || !frame || !frame->IsMain()) return;
    const std::string url = frame->Url();
    if (url == "about:blank") return;
    const bool main = IsMain(browser);
    // On a gateway failure (502 to 504) the local page is tried first. If it opens, this load ends
    // here, and neither the binding nor the login run hears of it.
    if (main && httpStatus >= 502 && httpStatus <= 504 && TryOpenLocal(frame, url)) return;
    if (main && httpStatus >= 200) FAutoOpening = false;
    TMailerDocument* document = Document(browser->Identifier());
    if (httpStatus >= 200 && httpStatus <= 299) {
        if (main) {
            const std::string kind = offline::OfflinePageKind(FPreviewOrigin, url);
            if (kind == offline::kKindShell) FLocalPage = 1;
            if (kind == offline::kKindWeb) {
                FSessionAfter = 0;
                FHost.WebPageLoaded(browser, frame);
            }
        }
        if (document) Bind(browser, *document, frame);
        std::string key;
        // Covers bound pages and also message windows that the runtime opened by itself, which
        // have no document and are known only by their URL.
        if ((document && !document->Token.empty()) ||
            (!document && desktop::MessageWindowKey(FPreviewOrigin, url, key)))
            FHost.DragConfigure(browser, frame);
    }
    // Called for failed statuses too, because a page that did not load must also end a waiting
    // login run.
    if (main) FLogin.OnLoadEnd(frame, httpStatus);
}

void TOnlineSession::OnLoadError(const BrowserPtr& browser, const FramePtr& frame, int errorCode,
                                 const std::string& failedUrl) {
    if (!IsMain(browser) || !frame || !frame->IsMain()) return;
    // An empty origin is ruled out first, as UrlOrigin gives empty text for a rejected URL and the
    // two would compare equal.
    if (FPreviewOrigin.empty() || UrlOrigin(failedUrl) != FPreviewOrigin) return;
    if (IsNetworkLossError(errorCode)) {
        // The shell is the local page itself; trying to open it again after its own failure could
        // go round in circles.
        if (offline::OfflinePageKind(FPreviewOrigin, failedUrl) == offline::kKindShell) return;
        if (!TryOpenLocal(frame, failedUrl)) FHost.Post(WM_OFFER_LOCAL);
        return;
    }
    // Code -3 leaves the automatic opening running; any other code that is not a network loss ends
    // it.
    if (errorCode != -3) FAutoOpening = false;
}

// ---- Process messages, downloads, titles ------------------------------------------------

bool TOnlineSession::OnProcessMessageReceived(const BrowserPtr& browser, const FramePtr& frame,
                                              const platform::TProcessMessage& message) {
    if (FHost.DragReceive(browser, frame, message)) return true;
    TMailerDocument* document = browser ? Document(browser->Identifier()) : nullptr;
    if (document && frame && FHost.HubReceive(browser, frame, message, document->MessageKey)) return true;
    const bool ready = message.Name == desktop::kDesktopMailboxReady;
    const bool focus = message.Name == desktop::kFocusMessage;
    const bool link = message.Name == desktop::kOpenPreviewLink;
    // False hands on only messages with foreign names. From here on the answer is true even for a
    // rejected message, so nobody else handles it.
    if (!ready && !focus && !link) return false;

    if (!document || !frame || !frame->IsMain() || document->Token.empty() ||
        document->FrameId != frame->Identifier())
        return true;
    const std::string frameUrl = frame->Url();
    if (!desktop::IsMailboxUrl(FPreviewOrigin, frameUrl)) return true;
    if (document->IsDetail() && !document->AcceptDetail(FPreviewOrigin, frameUrl)) return true;
    const std::string* token = StringArg(message, 0);
    // The token ties the message to the current binding: one sent under an earlier token is
    // dropped.
    if (!token || *token != document->Token) return true;

    const bool main = IsMain(browser);
    if (ready) {
        // Assigned rather than only set, so a ready message with extra arguments, or from a
        // message window, turns the flag off.
        document->MailboxReady = main && message.Args.size() == 1 && desktop::IsMailboxHomeUrl(FPreviewOrigin, frameUrl);
        return true;
    }
    const std::string* url = StringArg(message, 1);
    // Both remaining messages carry exactly the token and a URL.
    if (message.Args.size() != 2 || !url) return true;
    if (focus) {
        std::string key;
        if (main && document->MailboxReady && desktop::IsMailboxHomeUrl(FPreviewOrigin, frameUrl) &&
            desktop::MessageWindowKey(FPreviewOrigin, *url, key)) {
            // Brings the window that already shows this message to the front; without a matching
            // key nothing happens.
            for (auto& [id, other] : FDocuments) {
                if (other->MessageKey == key) {
                    other->Activate();
                    break;
                }
            }
        }
        return true;
    }
    // The URL comes from the page, so it is tested here again before it leaves the program.
    if (FPreviewExternal && desktop::IsExternalLinkUrl(*url)) OpenExternalLink(*url);
    return true;
}

bool TOnlineSession::OnBeforeDownload(const BrowserPtr& browser, const platform::TDownloadItem& item,
                                      const std::shared_ptr<platform::IDownloadCallback>& callback) {
    TMailerDocument* document = browser ? Document(browser->Identifier()) : nullptr;
    // The test for an empty origin is needed because UrlOrigin answers empty for blob and other
    // non-HTTPS URLs, which would then count as ours.
    if (!document || !document->IsDetail() || document->Token.empty() || FPreviewOrigin.empty() || !callback)
        return false;
    // The slash after the origin keeps a longer host name that merely begins with the same text
    // from matching.
    const bool ours = UrlOrigin(item.Url) == FPreviewOrigin || item.Url.rfind("blob:" + FPreviewOrigin + "/", 0) == 0;
    if (!ours) return false;
    callback->Continue("", true);
    return true;
}

bool TOnlineSession::OnDetailTitle(const BrowserPtr& browser, const std::string& title) {
    TMailerDocument* document = browser ? Document(browser->Identifier()) : nullptr;
    if (!document || !document->IsDetail()) return false;
    document->SetTitle(title);
    return true;
}

void TOnlineSession::OnBrowserClosed(const BrowserPtr& browser) {
    if (!browser) return;
    const platform::BrowserId id = browser->Identifier();
    FHost.DragForget(id);
    FHost.HubForget(id);
    auto it = FDocuments.find(id);
    if (it != FDocuments.end()) {
        // The count goes down only for local message windows, thanks to the short-circuit; the
        // last one to close posts the message.
        if (offline::OfflinePageKind(FPreviewOrigin, it->second->MessageKey) == offline::kKindDetail &&
            --FLocalDetails == 0)
            FHost.Post(WM_LOCAL_DETAILS_CLOSED);
        it->second->Release();
        FDocuments.erase(it);
    }
    // OnPopupCreated accepts only browsers opened by the main one, so pop-ups still pending have
    // no use once it is gone.
    if (id == FMainId) {
        for (auto& [popup, document] : FPendingPopups) document->Release();
        FPendingPopups.clear();
    }
}

void TOnlineSession::OpenExternalLink(const std::string& url) {
    FHost.QueueToWindow([this, url] {
        // The opener's outcome may come after the session is gone: the warning reaches the
        // window only through the link that the session cuts as it goes.
        desktop::OpenInDefaultBrowser(FSystem, url, FHost.WindowAlive(), [link = FWarnLink](const std::string& text) {
            // Held until the warning is queued, so the destructor cannot cut the link between the
            // null test and the call.
            std::lock_guard held(link->Lock);
            ISessionHost* host = link->Host;
            if (host) host->QueueToWindow([host, text] {
                    if (host->WindowAlive()) host->Warn(text);
                });
        });
    });
}

void TOnlineSession::ApplyPreviewPreference(bool external) {
    BrowserPtr main = MainBrowser();
    // Without a valid main browser the preference is not stored either.
    if (!main || !main->IsValid()) return;
    FPreviewExternal = external;
    // Binding hands the preference to the page, so pages already open are bound again to learn the
    // new value.
    for (auto& [id, document] : FDocuments) {
        BrowserPtr browser = FBrowser ? FBrowser->FindBrowser(id) : nullptr;
        if (browser && browser->IsValid()) Bind(browser, *document, browser->MainFrame());
    }
}

}  // namespace lorivan::main
