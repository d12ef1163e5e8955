// The browser runtime seam: everything the host needs from an embedded Chromium.
//
// Threads: every browser event arrives on the runtime's UI thread; resource
// handlers, response filters and load-complete arrive on its I/O thread.
// Work for the UI thread is posted with PostTask / PostDelayedTask.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Types.h"

namespace lorivan::platform {

using BrowserId = int;

class IFrame {
public:
    virtual ~IFrame() = default;
    virtual bool IsValid() const = 0;
    virtual bool IsMain() const = 0;
    virtual std::string Identifier() const = 0;
    virtual std::string Url() const = 0;
    // Runs code in the frame's main world. No result comes back.
    virtual void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl,
                                   int startLine) = 0;
};
using FramePtr = std::shared_ptr<IFrame>;

// Network error codes of requests the runtime ended itself (Chromium's numbers).
inline constexpr int kUrlRequestFailed = -2;    // the network or the page failed it
inline constexpr int kUrlRequestAborted = -3;   // cancelled, or its page went away
inline constexpr int kUrlRequestTooLarge = -8;  // the body passed TUrlRequest::MaxBytes

struct TUrlRequestResult {
    int Status = 0;              // HTTP status, 0 when the request failed
    int ErrorCode = 0;           // runtime network error code (negative), 0 on success
    THeaders Headers;
    std::string Body;            // only with CollectBody: the pieces went to OnData
};

struct TUrlRequest {
    std::string Url;
    std::string Method = "GET";
    THeaders Headers;
    std::string Body;
    bool StopOnRedirect = true;  // a redirect ends the request with its 3xx status
    bool DisableCache = true;
    // Largest body accepted, 0: no limit. A Content-Length above it ends the request before
    // any of the body is read; a body that grows past it is aborted. Both report
    // kUrlRequestTooLarge.
    int64_t MaxBytes = 0;
};

// What a URL request hands its caller, on the runtime's UI thread: each piece of the body
// in order as it arrives (the next piece is read only after OnData returned, so no more
// than one piece is ever held), then OnDone exactly once, with status and headers.
struct TUrlRequestClient {
    // False cancels the request (the caller could not keep the piece).
    std::function<bool(const std::string& piece)> OnData;
    std::function<void(const TUrlRequestResult&)> OnDone;
};

// A running request. Dropping the handle does not cancel it.
class IUrlRequest {
public:
    virtual ~IUrlRequest() = default;
    // Aborts the page's fetch: OnDone reports kUrlRequestAborted, unless the request had
    // ended already. Called on the UI thread, no piece is handed on after it; callable
    // from any thread, and more than once.
    virtual void Cancel() = 0;
};
using UrlRequestPtr = std::shared_ptr<IUrlRequest>;

// For callers that want a small answer whole: the pieces are gathered into Body. Bound it
// with TUrlRequest::MaxBytes.
inline TUrlRequestClient CollectBody(std::function<void(const TUrlRequestResult&)> done) {
    auto body = std::make_shared<std::string>();
    TUrlRequestClient client;
    client.OnData = [body](const std::string& piece) {
        body->append(piece);
        return true;
    };
    client.OnDone = [body, done = std::move(done)](const TUrlRequestResult& result) {
        if (!done) return;
        TUrlRequestResult whole = result;
        whole.Body = std::move(*body);
        done(whole);
    };
    return client;
}

class IBrowser {
public:
    virtual ~IBrowser() = default;
    virtual BrowserId Identifier() const = 0;
    virtual bool IsValid() const = 0;
    virtual bool IsPopup() const = 0;
    virtual BrowserId OpenerId() const = 0;  // 0 when none
    // The pop-up request (TPopupRequest::PopupId) this browser was made from; 0 when it was
    // not made from one, or the runtime cannot tell.
    virtual int PopupId() const { return 0; }
    virtual NativeWindow HostWindow() const = 0;
    virtual FramePtr MainFrame() = 0;
    virtual FramePtr FrameByIdentifier(const std::string& id) = 0;
    virtual std::vector<FramePtr> Frames() = 0;
    virtual void LoadUrl(const std::string& url) = 0;
    virtual void Reload() = 0;
    virtual bool IsLoading() const = 0;
    // Forced close: OnBeforeClose follows.
    virtual void CloseBrowser() = 0;
    // Pop-up windows are top-level windows of their own; the host sizes and places them.
    virtual void SetWindowBounds(const TRect& bounds) = 0;
    virtual void SetWindowTitle(const std::string& title) = 0;
    virtual void Focus() = 0;
    // A request made through a frame of this browser, with the page's cookies and login;
    // the client hears of it on the runtime's UI thread. Null when no request could be
    // made at all (the client then hears nothing); otherwise OnDone follows, also for a
    // request that failed at once.
    virtual UrlRequestPtr StartUrlRequest(const FramePtr& frame, const TUrlRequest& request,
                                          TUrlRequestClient client) = 0;
};
using BrowserPtr = std::shared_ptr<IBrowser>;

// A process message: a name plus string or integer values, from a page frame to the host.
using TMessageValue = std::variant<std::string, int64_t>;
struct TProcessMessage {
    std::string Name;
    std::vector<TMessageValue> Args;
};

struct TBrowseRequest {
    std::string Url;
    std::string Method = "GET";
    bool UserGesture = false;
    bool IsRedirect = false;
};

enum class TWindowDisposition { wdUnknown, wdCurrentTab, wdNewForegroundTab, wdNewBackgroundTab,
                                wdNewPopup, wdNewWindow };

struct TPopupFeatures {
    std::optional<int> X, Y, Width, Height;
};

struct TPopupRequest {
    int PopupId = 0;
    std::string TargetUrl;
    std::string TargetFrameName;
    TWindowDisposition Disposition = TWindowDisposition::wdUnknown;
    bool UserGesture = false;
    TPopupFeatures Features;
};

// What the host decides for a pop-up it lets proceed.
struct TPopupWindow {
    NativeWindow Parent = 0;  // 0: a top-level window of its own
    std::optional<TRect> Bounds;
    std::string Title;
};

struct TDownloadItem {
    std::string Url;
    std::string SuggestedName;
    std::string MimeType;
};

class IDownloadCallback {
public:
    virtual ~IDownloadCallback() = default;
    // Continue the download to Path (empty: the runtime's default name); with ShowDialog the
    // user is asked where to save it.
    virtual void Continue(const std::string& path, bool showDialog) = 0;
};

struct TResourceRequest {
    uint64_t Identifier = 0;
    std::string Url;
    std::string Method = "GET";
    THeaders Headers;
    std::string ResourceType;  // "Document", "Script", "XHR", "Fetch", ...
};

// A response served from memory; requests served this way never touch the network.
struct TResourceResponse {
    int Status = 200;
    std::string StatusText = "OK";
    std::string MimeType;
    std::string Charset;
    THeaders Headers;
    std::string Body;
};

struct TResponseInfo {
    int Status = 0;
    std::string MimeType;
    THeaders Headers;
};

enum class TUrlRequestStatus { usUnknown, usSuccess, usIoPending, usCanceled, usFailed };

// Sees a response body as it arrives; the body reaches the page unchanged.
class IResponseFilter {
public:
    virtual ~IResponseFilter() = default;
    virtual void OnData(const std::string& chunk) = 0;
    virtual void OnEnd() = 0;
};

// Builds the script that a new document receives before its own scripts run.
// Inside the script, `__lvSend(name, args)` (args: an array of strings and integers)
// posts a process message to the host; it is accepted only from the main frame's
// default context. The runtime asks again after RefreshRendererHook().
class IRendererContext {
public:
    virtual ~IRendererContext() = default;
    virtual BrowserId Browser() const = 0;
    virtual void AddScript(const std::string& script) = 0;
};
using TRendererHook = std::function<void(IRendererContext&)>;

// Event sink of one browser component. Defaults do nothing / allow.
class IBrowserClient {
public:
    virtual ~IBrowserClient() = default;
    virtual void OnAfterCreated(const BrowserPtr&) {}
    virtual void OnBeforeClose(const BrowserPtr&) {}
    // Return true to cancel the navigation; the current page stays.
    virtual bool OnBeforeBrowse(const BrowserPtr&, const FramePtr&, const TBrowseRequest&) {
        return false;
    }
    virtual void OnLoadEnd(const BrowserPtr&, const FramePtr&, int /*httpStatus*/) {}
    virtual void OnLoadError(const BrowserPtr&, const FramePtr&, int /*errorCode*/,
                             const std::string& /*errorText*/, const std::string& /*failedUrl*/) {}
    virtual void OnAddressChange(const BrowserPtr&, const FramePtr&, const std::string&) {}
    virtual void OnTitleChange(const BrowserPtr&, const std::string&) {}
    virtual bool OnProcessMessageReceived(const BrowserPtr&, const FramePtr&,
                                          const TProcessMessage&) {
        return false;
    }
    // Return true to refuse the pop-up. Otherwise `window` says where it goes.
    virtual bool OnBeforePopup(const BrowserPtr& /*opener*/, const FramePtr&,
                               const TPopupRequest&, TPopupWindow& /*window*/) {
        return false;
    }
    virtual void OnBeforePopupAborted(const BrowserPtr&, int /*popupId*/) {}
    // Return true when the download was handled (callback used); false leaves it to the default.
    virtual bool OnBeforeDownload(const BrowserPtr&, const TDownloadItem&,
                                  std::shared_ptr<IDownloadCallback>) {
        return false;
    }
    // I/O thread.
    virtual std::optional<TResourceResponse> OnGetResourceHandler(const BrowserPtr&,
                                                                  const FramePtr&,
                                                                  const TResourceRequest&) {
        return std::nullopt;
    }
    virtual std::shared_ptr<IResponseFilter> OnGetResourceResponseFilter(
        const BrowserPtr&, const FramePtr&, const TResourceRequest&, const TResponseInfo&) {
        return nullptr;
    }
    virtual void OnResourceLoadComplete(const BrowserPtr&, const FramePtr&,
                                        const TResourceRequest&, const TResponseInfo&,
                                        TUrlRequestStatus, int64_t /*receivedBytes*/) {}
};

struct TRuntimeSettings {
    std::string FrameworkFolder;
    std::string ResourcesFolder;
    std::string LocalesFolder;
    std::string Locale;
    std::string RootCacheFolder;
    std::string CacheFolder;
    bool EnableGpu = true;
    std::vector<std::string> ExtraSwitches;
};

struct TCreateBrowserParams {
    NativeWindow Parent = 0;  // host widget's native window; 0 with Hidden
    TRect Bounds;
    std::string Url = "about:blank";
    bool Hidden = false;
};

// One browser component: owns the browsers it created and the pop-ups they open.
class IBrowserComponent {
public:
    virtual ~IBrowserComponent() = default;
    // Asks the runtime for a browser; false when the runtime cannot create one yet
    // (the caller retries). OnAfterCreated follows on the UI thread.
    virtual bool CreateBrowser(const TCreateBrowserParams& params) = 0;
    virtual BrowserPtr FindBrowser(BrowserId id) = 0;
    virtual int BrowserCount() = 0;
    virtual void CloseAllBrowsers() = 0;
    // The component's own first browser (not a pop-up) has this identifier.
    virtual bool IsOwnBrowser(BrowserId id) = 0;
    virtual void ResizeBrowser(BrowserId id, const TRect& bounds) = 0;
    // No event reaches the client any more; returns once an event under way in it on
    // another thread has finished. Destroying the component does the same, so a client
    // may go right after its component. Owners of several components call this on each
    // first, when one component's events use another's client.
    virtual void StopEvents() = 0;
};

class IBrowserRuntime {
public:
    virtual ~IBrowserRuntime() = default;
    // Starts the runtime's processes and threads; false when it could not start.
    virtual bool Start(const TRuntimeSettings& settings) = 0;
    virtual void Shutdown() = 0;
    virtual bool IsReady() const = 0;
    // Every component's browsers share one request context (cookies, cache).
    virtual std::unique_ptr<IBrowserComponent> CreateComponent(IBrowserClient& client) = 0;
    virtual void SetRendererHook(TRendererHook hook) = 0;
    virtual void RefreshRendererHook() = 0;
    // Which requests reach OnGetResourceHandler, OnGetResourceResponseFilter and
    // OnResourceLoadComplete, as wildcard URL patterns ("https://mail.example/*"); the
    // default "*" is every request. Navigations always reach OnBeforeBrowse and
    // OnGetResourceHandler. Fewer patterns keep other requests off the slow path.
    virtual void SetInterceptedUrlPatterns(const std::vector<std::string>& /*patterns*/) {}
    // Requests that match these patterns but no intercepted one reach the same three events
    // without ever pausing: OnGetResourceHandler when the request is sent (its answer is
    // not used, the request is already on its way), OnGetResourceResponseFilter when the
    // response headers arrive, and the filter sees the body once the load has finished,
    // before OnResourceLoadComplete. The page's data never waits for the client. The first
    // event sees the page's own request headers; the "Origin" the network layer adds is
    // there from the filter on. Default: none. Navigations keep pausing for OnBeforeBrowse.
    virtual void SetObservedUrlPatterns(const std::vector<std::string>& /*patterns*/) {}
    virtual void PostTask(std::function<void()> task) = 0;
    virtual void PostDelayedTask(std::function<void()> task, int64_t delayMs) = 0;
    virtual bool OnUiThread() const = 0;
};

}  // namespace lorivan::platform
