// One real headless Chromium per test executable, an HTTPS server on 127.0.0.1 with a
// certificate made at start, and a client that records what the runtime reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Runtime.h"

namespace httplib {
class SSLServer;
}

namespace lorivan::tests {

using namespace lorivan::platform;
using json = nlohmann::json;

// Pages "served from memory" live under this origin; the name resolves nowhere, so a
// request that touched the network would fail.
inline const std::string kAppOrigin = "https://app.lorivan.test";
// The HTTPS test server's name, mapped to 127.0.0.1 for Chromium.
inline const std::string kServerHost = "mail.lorivan.test";

struct TEvent {
    std::string Kind;  // "created", "closed", "browse", "loadEnd", "loadError", "address",
                       // "title", "message", "popup", "popupAborted", "download",
                       // "resource", "complete"
    BrowserId Browser = 0;
    std::string FrameId;
    bool MainFrame = false;
    std::string Url;
    int Code = 0;
    std::string Text;
    TBrowseRequest Browse;
    TProcessMessage Message;
    TPopupRequest Popup;
    TResourceRequest Request;
    TResponseInfo Response;
    TUrlRequestStatus Status = TUrlRequestStatus::usUnknown;
    int64_t Bytes = 0;
    bool OnUiThread = false;
    bool OnIoThread = false;
};

class TTestClient : public IBrowserClient {
public:
    explicit TTestClient(IBrowserRuntime& runtime) : FRuntime(runtime) {}

    // Hooks a test may set before creating its browser.
    std::function<bool(const TBrowseRequest&)> Veto;
    std::function<std::optional<TResourceResponse>(const TResourceRequest&)> Serve;
    std::function<bool(const TPopupRequest&, TPopupWindow&)> RefusePopup;
    std::function<std::shared_ptr<IResponseFilter>(const TResourceRequest&, const TResponseInfo&)> Filter;
    std::string DownloadPath;  // non-empty: downloads are continued to this path
    bool DownloadWithDialog = false;  // downloads are continued with the save dialog

    void OnAfterCreated(const BrowserPtr& browser) override;
    void OnBeforeClose(const BrowserPtr& browser) override;
    bool OnBeforeBrowse(const BrowserPtr&, const FramePtr&, const TBrowseRequest&) override;
    void OnLoadEnd(const BrowserPtr&, const FramePtr&, int status) override;
    void OnLoadError(const BrowserPtr&, const FramePtr&, int code, const std::string& text,
                     const std::string& url) override;
    void OnAddressChange(const BrowserPtr&, const FramePtr&, const std::string& url) override;
    void OnTitleChange(const BrowserPtr&, const std::string& title) override;
    bool OnProcessMessageReceived(const BrowserPtr&, const FramePtr&, const TProcessMessage&) override;
    bool OnBeforePopup(const BrowserPtr&, const FramePtr&, const TPopupRequest&, TPopupWindow&) override;
    void OnBeforePopupAborted(const BrowserPtr&, int popupId) override;
    bool OnBeforeDownload(const BrowserPtr&, const TDownloadItem&,
                          std::shared_ptr<IDownloadCallback>) override;
    std::optional<TResourceResponse> OnGetResourceHandler(const BrowserPtr&, const FramePtr&,
                                                          const TResourceRequest&) override;
    std::shared_ptr<IResponseFilter> OnGetResourceResponseFilter(const BrowserPtr&, const FramePtr&,
                                                                 const TResourceRequest&,
                                                                 const TResponseInfo&) override;
    void OnResourceLoadComplete(const BrowserPtr&, const FramePtr&, const TResourceRequest&,
                                const TResponseInfo&, TUrlRequestStatus, int64_t) override;

    // Waits for the first recorded event (from `from` on) that matches; nullopt on time-out.
    std::optional<TEvent> WaitFor(std::function<bool(const TEvent&)> match, int timeoutMs = 10000,
                                  size_t from = 0);
    std::vector<TEvent> Events();
    size_t EventCount();
    BrowserPtr Browser(BrowserId id);

private:
    void Record(TEvent event);
    IBrowserRuntime& FRuntime;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TEvent> FEvents;
    std::vector<BrowserPtr> FBrowsers;
};

// The shared environment: started once per test executable.
class TRuntimeWorld {
public:
    static TRuntimeWorld& Get();
    IBrowserRuntime& Runtime() { return *FRuntime; }
    int ServerPort() const { return FPort; }
    std::string ServerOrigin() const;  // "https://mail.lorivan.test:<port>"
    std::string TempFolder() const { return FTemp; }
    httplib::SSLServer& Server() { return *FServer; }
    // Requests the server answered, as "METHOD path from=<from parameter>"; "/slow" also
    // adds "BEGUN /slow from=..." when it starts on its late answer.
    std::vector<std::string> Hits();
    // "/download-held" sends a download that never ends on its own (for up to a minute);
    // true once the browser has dropped such a download's connection (it was cancelled).
    bool WaitForDroppedDownload(std::chrono::milliseconds limit);
    void Stop();

private:
    TRuntimeWorld();
    std::unique_ptr<IBrowserRuntime> FRuntime;
    std::unique_ptr<httplib::SSLServer> FServer;
    std::thread FServerThread;
    std::mutex FHitsLock;
    std::vector<std::string> FHits;
    std::condition_variable FDownloadDropped;
    int FDroppedDownloads = 0;
    int FPort = 0;
    std::string FTemp;
};

// A component with a recording client and one browser, closed at the end of the test.
class TBrowserSession {
public:
    explicit TBrowserSession(const std::string& url = "about:blank", bool createNow = true);
    ~TBrowserSession();
    bool Create(const std::string& url);
    TTestClient& Client() { return *FClient; }
    BrowserPtr Browser() const { return FBrowser; }
    BrowserId Id() const { return FBrowser ? FBrowser->Identifier() : 0; }
    IBrowserComponent& Component() { return *FComponent; }

    // Script evaluation over the protocol (test only): the value, or null on failure.
    json Eval(const std::string& expression, BrowserId browser = 0, bool userGesture = false);
    // A real mouse click at the centre of the element matched by `selector`.
    bool Click(const std::string& selector, BrowserId browser = 0);
    // Navigates and waits for the main frame's load end (or error); true on load end.
    bool LoadAndWait(const std::string& url, int timeoutMs = 10000);
    // Polls a script condition until it is true.
    bool WaitForScript(const std::string& condition, int timeoutMs = 10000, BrowserId browser = 0);

private:
    std::unique_ptr<TTestClient> FClient;
    std::unique_ptr<IBrowserComponent> FComponent;
    BrowserPtr FBrowser;
};

// Serves `html` as text/html; charset utf-8 from memory.
TResourceResponse HtmlResponse(const std::string& html);

}  // namespace lorivan::tests
