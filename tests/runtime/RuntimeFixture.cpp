/*
 * Drives a real Chromium through the runtime's public interfaces so that tests can check what the
 * callbacks report. One process-wide world owns a temporary folder, a local HTTPS server and the
 * started runtime, and each session adds a component with its own recording client. Callbacks
 * arrive on runtime threads and are turned into events in a list under one lock, while the test
 * thread blocks in WaitFor until a matching event exists. The client's settable hooks decide what
 * a callback answers, and the event records that decision. Sessions reach the page itself through
 * DevTools calls. World setup is ordered: environment, server, then runtime, because the runtime's
 * options use the certificate hash.
 */
#include "tests/runtime/RuntimeFixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <httplib.h>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/TestCertificate.h"

namespace lorivan::tests {

using namespace std::chrono_literals;

namespace {

// Compares the complete thread name. The buffer starts zeroed, so a failed lookup leaves an empty
// string and the answer is false.
bool OnIo() {
    // The runtime names its threads; resource events must come on the I/O one.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "lorivan-io";
}

// Gives pages a function that sends the text, a 1 or 0 for active user activation, and the page
// address. Calling it through Eval with userGesture set is how a test gets the 1 without a real
// click.
const char* kTestHook = R"JS(
  window.__lvTestNative = (text) => {
    return __lvSend("Test.Native", [String(text), navigator.userActivation.isActive ? 1 : 0,
                                    location.href]);
  };
)JS";

// Title and body go in as raw HTML with no escaping, so callers can pass markup such as the form
// on /page.
std::string Page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title +
           "</title></head><body>" + body + "</body></html>";
}

}  // namespace

// The no-store header keeps the page out of the HTTP cache, so loading the same address again asks
// for the resource again instead of replaying a stored copy.
TResourceResponse HtmlResponse(const std::string& html) {
    TResourceResponse response;
    response.MimeType = "text/html";
    response.Charset = "utf-8";
    response.Headers = {{"Cache-Control", "no-store"}};
    response.Body = html;
    return response;
}

// The thread flags are taken before the lock and on the calling thread, so this must be called
// directly from the callback whose thread is being recorded. Handing the event to another thread
// first would make both flags meaningless. All waiters are woken because each may be looking for a
// different event.
void TTestClient::Record(TEvent event) {
    event.OnUiThread = FRuntime.OnUiThread();
    event.OnIoThread = OnIo();
    std::lock_guard lock(FLock);
    FEvents.push_back(std::move(event));
    FChanged.notify_all();
}

// Searches the events from index "from" onwards and returns a copy of the first match, or nothing
// on timeout. The search runs once before any waiting, so an event that has already arrived
// counts. The match function runs with FLock held and must not call methods of this client that
// take the lock, such as Events or Browser.
std::optional<TEvent> TTestClient::WaitFor(std::function<bool(const TEvent&)> match, int timeoutMs,
                                           size_t from) {
    std::unique_lock lock(FLock);
    std::optional<TEvent> found;
    // Each wakeup scans again from the same start index, which also covers spurious wakeups and
    // several events arriving together.
    FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (size_t i = from; i < FEvents.size(); ++i)
            if (match(FEvents[i])) {
                found = FEvents[i];
                return true;
            }
        return false;
    });
    return found;
}

// Returns a copy, so the caller can walk it without the lock while callbacks keep adding events.
std::vector<TEvent> TTestClient::Events() {
    std::lock_guard lock(FLock);
    return FEvents;
}

// Taken before an action, the count serves as the "from" index for WaitFor. With 7 events recorded
// it gives 7, the index of the next one, so older events are skipped.
size_t TTestClient::EventCount() {
    std::lock_guard lock(FLock);
    return FEvents.size();
}

BrowserPtr TTestClient::Browser(BrowserId id) {
    std::lock_guard lock(FLock);
    for (auto& browser : FBrowsers)
        if (browser->Identifier() == id) return browser;
    return nullptr;
}

void TTestClient::OnAfterCreated(const BrowserPtr& browser) {
    {
        // The browser is stored before the event is recorded, because Create waits for "created"
        // and then looks the browser up at once. The inner scope matters too: Record takes FLock
        // itself, so it must be free by then.
        std::lock_guard lock(FLock);
        FBrowsers.push_back(browser);
    }
    Record({.Kind = "created", .Browser = browser->Identifier()});
}

// Leaves FBrowsers as it is, so Browser can still hand out the pointer of a browser that has
// closed.
void TTestClient::OnBeforeClose(const BrowserPtr& browser) {
    Record({.Kind = "closed", .Browser = browser->Identifier()});
}

// Without a Veto hook the navigation goes ahead. The hook runs before the event is recorded, so
// Code can carry its decision: 1 for cancelled, 0 for allowed.
bool TTestClient::OnBeforeBrowse(const BrowserPtr& browser, const FramePtr& frame,
                                 const TBrowseRequest& request) {
    bool cancel = Veto && Veto(request);
    Record({.Kind = "browse", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .MainFrame = frame->IsMain(), .Url = request.Url, .Code = cancel ? 1 : 0,
            .Browse = request});
    return cancel;
}

// The meaning of Code depends on Kind: here it is the load status, in "loadError" the error code,
// in "popupAborted" the popup id, and in "browse", "popup" and "resource" a yes or no.
void TTestClient::OnLoadEnd(const BrowserPtr& browser, const FramePtr& frame, int status) {
    Record({.Kind = "loadEnd", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .MainFrame = frame->IsMain(), .Url = frame->Url(), .Code = status});
}

void TTestClient::OnLoadError(const BrowserPtr& browser, const FramePtr& frame, int code,
                              const std::string& text, const std::string& url) {
    Record({.Kind = "loadError", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .MainFrame = frame->IsMain(), .Url = url, .Code = code, .Text = text});
}

void TTestClient::OnAddressChange(const BrowserPtr& browser, const FramePtr& frame,
                                  const std::string& url) {
    Record({.Kind = "address", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .MainFrame = frame->IsMain(), .Url = url});
}

void TTestClient::OnTitleChange(const BrowserPtr& browser, const std::string& title) {
    Record({.Kind = "title", .Browser = browser->Identifier(), .Text = title});
}

// Reports whatever message arrives as handled; tests check its content through the recorded event.
bool TTestClient::OnProcessMessageReceived(const BrowserPtr& browser, const FramePtr& frame,
                                           const TProcessMessage& message) {
    Record({.Kind = "message", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .MainFrame = frame->IsMain(), .Url = frame->Url(), .Message = message});
    return true;
}

// RefusePopup also receives the window settings, so a test can use the hook to work on them as
// well as to refuse. Code is 1 when the popup was refused.
bool TTestClient::OnBeforePopup(const BrowserPtr& opener, const FramePtr& frame,
                                const TPopupRequest& request, TPopupWindow& window) {
    bool refuse = RefusePopup && RefusePopup(request, window);
    Record({.Kind = "popup", .Browser = opener->Identifier(), .FrameId = frame->Identifier(),
            .MainFrame = frame->IsMain(), .Url = request.TargetUrl, .Code = refuse ? 1 : 0,
            .Popup = request});
    return refuse;
}

void TTestClient::OnBeforePopupAborted(const BrowserPtr& opener, int popupId) {
    Record({.Kind = "popupAborted", .Browser = opener->Identifier(), .Code = popupId});
}

// The event is recorded first, so it is in the list before the callback continues the download.
// DownloadWithDialog wins over DownloadPath. With neither set, the callback is left unused and
// false is returned.
bool TTestClient::OnBeforeDownload(const BrowserPtr& browser, const TDownloadItem& item,
                                   std::shared_ptr<IDownloadCallback> callback) {
    Record({.Kind = "download", .Browser = browser->Identifier(), .Url = item.Url,
            .Text = item.SuggestedName});
    if (DownloadWithDialog) {
        callback->Continue("", true);
        return true;
    }
    if (DownloadPath.empty()) return false;
    callback->Continue(DownloadPath, false);
    return true;
}

std::optional<TResourceResponse> TTestClient::OnGetResourceHandler(const BrowserPtr& browser,
                                                                   const FramePtr& frame,
                                                                   const TResourceRequest& request) {
    // Serve runs on the calling thread before the event is recorded, so a test that sees the
    // "resource" event knows the hook has already returned. Code is 0 both when no hook is set and
    // when the hook gave no response.
    auto response = Serve ? Serve(request) : std::nullopt;
    Record({.Kind = "resource", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .MainFrame = frame->IsMain(), .Url = request.Url, .Code = response ? 1 : 0,
            .Request = request});
    return response;
}

std::shared_ptr<IResponseFilter> TTestClient::OnGetResourceResponseFilter(
    const BrowserPtr& browser, const FramePtr& frame, const TResourceRequest& request,
    const TResponseInfo& response) {
    // This event and "complete" do not fill in MainFrame, so match them by Url or FrameId instead.
    Record({.Kind = "filter", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .Url = request.Url, .Code = response.Status, .Request = request, .Response = response});
    return Filter ? Filter(request, response) : nullptr;
}

void TTestClient::OnResourceLoadComplete(const BrowserPtr& browser, const FramePtr& frame,
                                         const TResourceRequest& request,
                                         const TResponseInfo& response, TUrlRequestStatus status,
                                         int64_t bytes) {
    Record({.Kind = "complete", .Browser = browser->Identifier(), .FrameId = frame->Identifier(),
            .Url = request.Url, .Code = response.Status, .Request = request, .Response = response,
            .Status = status, .Bytes = bytes});
}

TRuntimeWorld& TRuntimeWorld::Get() {
    // The object is created on first use and never destroyed at process exit, so cleanup depends
    // on an explicit call to Stop. If the constructor throws, the next Get tries again.
    static TRuntimeWorld* world = new TRuntimeWorld();
    return *world;
}

// The port is chosen when the server binds, so it can differ between runs. Build server addresses
// from this value and not from a fixed one.
std::string TRuntimeWorld::ServerOrigin() const {
    return "https://" + kServerHost + ":" + std::to_string(FPort);
}

TRuntimeWorld::TRuntimeWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-runtime-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, which is why the pattern is a
    // modifiable string and is copied to FTemp only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FTemp = pattern;
    ::setenv("XDG_CONFIG_HOME", (FTemp + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (FTemp + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (FTemp + "/cache").c_str(), 1);
    ::setenv("LOCALAPPDATA", (FTemp + "/local").c_str(), 1);
    ::setenv("HOME", FTemp.c_str(), 1);

    auto certificate = MakeTestCertificate(FTemp, kServerHost);
    FServer = std::make_unique<httplib::SSLServer>(certificate.CertFile.c_str(),
                                                   certificate.KeyFile.c_str());
    auto& server = *FServer;
    server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(Page("Server page",
                             "<a id=link href='/landing?from=link'>link</a>"
                             "<form id=form method=post action='/post-target'>"
                             "<input name=field value=posted><button id=send>go</button></form>"),
                        "text/html; charset=utf-8");
    });
    server.Get("/landing", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(Page("Landing", "<p id=where>" + req.get_param_value("from") + "</p>"),
                        "text/html; charset=utf-8");
    });
    // Echoes the raw body, so sending the form on /page unchanged shows "field=posted".
    server.Post("/post-target", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(Page("Posted", "<p id=body>" + req.body + "</p>"), "text/html; charset=utf-8");
    });
    // Following this leaves two entries in the hit list, "GET /redirect from=" and then "GET
    // /landing from=redirect".
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/landing?from=redirect", 302);
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    // The cookie is HttpOnly, so page scripts cannot read it; /cookie-echo shows what the browser
    // really sends back. Secure ties it to the HTTPS origin.
    server.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "lorivan_session=abc123; Path=/; Secure; HttpOnly; SameSite=Lax");
        res.set_content(Page("Cookie set", "ok"), "text/html; charset=utf-8");
    });
    server.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
        {
            // Tests that act while the answer is outstanding wait for this line.
            std::lock_guard lock(FHitsLock);
            // A request to /slow?from=a adds "BEGUN /slow from=a" before the sleep, while the
            // logger's "GET /slow from=a" follows only once the response has been handled. The
            // lock is released before sleeping so that other requests and Hits are not held up.
            FHits.push_back("BEGUN " + req.path + " from=" + req.get_param_value("from"));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        res.set_content("late", "text/plain");
    });
    server.Get("/cookie-echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("cookie=" + req.get_header_value("Cookie"), "text/plain");
    });
    server.Get("/download", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
        std::string bytes;
        // Byte i is i % 251, so the values restart at 0 at byte 251 and the last of the 5000 bytes
        // is 230. A lost or shifted block therefore shows up in a comparison.
        for (int i = 0; i < 5000; ++i) bytes += char(i % 251);
        res.set_content(bytes, "application/octet-stream");
    });
    server.Get("/download-held", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"held.bin\"");
        res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            // A small piece at a time until the browser goes away; a download nobody
            // cancels ends after a minute, so the test that expects a cancel fails.
            const std::string piece(512, 'h');
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (std::chrono::steady_clock::now() < until) {
                // A failed write is how the server learns that the browser has dropped the
                // connection. Only this path raises the counter; running out the minute ends the
                // download normally and leaves it alone.
                if (!sink.write(piece.data(), piece.size())) {
                    std::lock_guard lock(FHitsLock);
                    ++FDroppedDownloads;
                    FDownloadDropped.notify_all();
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sink.done();
            return true;
        });
    });
    // "/bytes?n=N": N bytes of a known pattern (byte i is i * 7 % 251) with a Content-Length,
    // or with "&chunked=1" in chunks without one; for streamed URL requests.
    server.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
        // A missing n counts as 0 and gives an empty body.
        const size_t total = std::stoul(req.get_param_value("n").empty() ? "0" : req.get_param_value("n"));
        auto piece = [total](size_t offset, httplib::DataSink& sink) {
            std::string bytes;
            // Sends at most 65536 bytes per call. With n=70000, offset 0 gives 65536 bytes and
            // offset 65536 gives the remaining 4464.
            for (size_t i = offset; i < std::min(total, offset + 65536); ++i) bytes += char(i * 7 % 251);
            return sink.write(bytes.data(), bytes.size());
        };
        if (req.get_param_value("chunked") == "1")
            res.set_chunked_content_provider("application/octet-stream",
                                             [total, piece, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                                                 if (sent >= total) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 if (!piece(sent, sink)) return false;
                                                 sent = std::min(total, sent + 65536);
                                                 return true;
                                             });
        else
            res.set_content_provider(total, "application/octet-stream",
                                     [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
    });
    // Adds one entry per logged request, in the form "GET /landing from=link". Without a from
    // parameter the entry ends in "from=".
    server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard lock(FHitsLock);
        FHits.push_back(req.method + " " + req.path + " from=" + req.get_param_value("from"));
    });
    // Binding is separate from listening so that FPort is known before the thread starts and
    // before anyone asks for ServerOrigin.
    FPort = server.bind_to_any_port("127.0.0.1");
    FServerThread = std::thread([this] { FServer->listen_after_bind(); });
    FServerThread.detach();

    platform::cdp::TCdpRuntimeOptions options;
    options.Headless = true;
    options.TrustedSpkiHash = certificate.SpkiHash;
    // The test host resolves to the local server and other names fail to resolve, so a page cannot
    // reach the network by host name. The literal loopback address is excluded from the rules.
    options.HostResolverRules = "MAP " + kServerHost + " 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";
    options.LogFile = FTemp + "/chromium.log";
    FRuntime = platform::cdp::CreateCdpRuntime(options);
    // Set before Start so that the hook is in place before the first page exists.
    FRuntime->SetRendererHook([](IRendererContext& context) { context.AddScript(kTestHook); });
    TRuntimeSettings settings;
    settings.CacheFolder = FTemp + "/local/LorivanCEF/Chromium";
    settings.Locale = "cs";
    settings.ExtraSwitches = {"--disable-print-preview"};
    if (!FRuntime->Start(settings)) throw std::runtime_error("Chromium did not start");
}

// Returns a copy because server threads may add entries at any moment.
std::vector<std::string> TRuntimeWorld::Hits() {
    std::lock_guard lock(FHitsLock);
    return FHits;
}

// Uses up one drop per successful wait, so a single cancelled download cannot satisfy two waits. A
// drop that happened before the call still counts.
bool TRuntimeWorld::WaitForDroppedDownload(std::chrono::milliseconds limit) {
    std::unique_lock lock(FHitsLock);
    if (!FDownloadDropped.wait_for(lock, limit, [this] { return FDroppedDownloads > 0; })) return false;
    --FDroppedDownloads;
    return true;
}

// The browser stops first, while its server is still there, and the folder goes last because the
// log and the cache live in it. Errors while deleting land in ec and are ignored instead of
// thrown.
void TRuntimeWorld::Stop() {
    if (FRuntime) FRuntime->Shutdown();
    if (FServer) FServer->stop();
    std::error_code ec;
    std::filesystem::remove_all(FTemp, ec);
}

// The component works with a reference to the client, so the client is made first and must outlive
// it. With createNow false, call Create before anything that needs a browser, such as LoadAndWait.
TBrowserSession::TBrowserSession(const std::string& url, bool createNow) {
    auto& runtime = TRuntimeWorld::Get().Runtime();
    FClient = std::make_unique<TTestClient>(runtime);
    FComponent = runtime.CreateComponent(*FClient);
    if (createNow) Create(url);
}

bool TBrowserSession::Create(const std::string& url) {
    TCreateBrowserParams params;
    params.Url = url;
    params.Bounds = {0, 0, 1024, 720};
    if (!FComponent->CreateBrowser(params)) return false;
    // CreateBrowser returning true is not enough: FBrowser can be filled only after the "created"
    // callback, which may come on another thread. An event that arrived before this wait began is
    // found too.
    auto created = FClient->WaitFor([](const TEvent& e) { return e.Kind == "created"; }, 15000);
    if (!created) return false;
    FBrowser = FClient->Browser(created->Browser);
    return FBrowser != nullptr;
}

// Closing is awaited for up to 5 seconds so that late callbacks still find a living client. The
// match ignores the event it is given and uses each new event just as a moment to check the
// browser count again. The component is then released explicitly, ahead of the client it refers
// to.
TBrowserSession::~TBrowserSession() {
    size_t count = FComponent->BrowserCount();
    FComponent->CloseAllBrowsers();
    if (count > 0)
        FClient->WaitFor(
            [&](const TEvent&) { return FComponent->BrowserCount() == 0; }, 5000);
    FComponent.reset();
}

// Evaluates in the given browser, or in the session's own when browser is 0. A promise is awaited
// and its result returned as JSON. A failed call, a script exception, undefined and a real null
// all come back as null, so return a distinct value when the difference matters.
json TBrowserSession::Eval(const std::string& expression, BrowserId browser, bool userGesture) {
    auto core = platform::cdp::CoreOf(TRuntimeWorld::Get().Runtime());
    std::string error;
    json reply = core->CallOnBrowser(browser ? browser : Id(), "Runtime.evaluate",
                                     {{"expression", expression},
                                      {"returnByValue", true},
                                      {"awaitPromise", true},
                                      {"userGesture", userGesture}},
                                     &error);
    if (!error.empty() || reply.contains("exceptionDetails") || !reply.contains("result"))
        return json();
    return reply["result"].value("value", json());
}

bool TBrowserSession::Click(const std::string& selector, BrowserId browser) {
    // Dumping the selector as JSON quotes and escapes it for the script, so a[title="x"] survives
    // intact. The result is the centre of the element in viewport coordinates: x 10 and width 40
    // give 30. Nothing scrolls, so the element must already be visible. A selector without a match
    // gives null and Click returns false.
    json rect = Eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                         ")?.getBoundingClientRect(); return r ? [r.x + r.width / 2, r.y + r.height / 2] : null; })()",
                     browser);
    if (!rect.is_array()) return false;
    auto core = platform::cdp::CoreOf(TRuntimeWorld::Get().Runtime());
    BrowserId id = browser ? browser : Id();
    std::string error;
    // The page sees a click only when a press and a release reach the same spot, so both are sent,
    // and the first error ends the attempt.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        core->CallOnBrowser(id, "Input.dispatchMouseEvent",
                            {{"type", type}, {"x", rect[0]}, {"y", rect[1]}, {"button", "left"},
                             {"clickCount", 1}},
                            &error);
        if (!error.empty()) return false;
    }
    return true;
}

bool TBrowserSession::LoadAndWait(const std::string& url, int timeoutMs) {
    // The mark is taken before LoadUrl, so an earlier page's "loadEnd" cannot satisfy the wait and
    // a very quick load is not missed.
    size_t from = FClient->EventCount();
    FBrowser->LoadUrl(url);
    auto done = FClient->WaitFor(
        [&](const TEvent& e) {
            // Subframes and other browsers of the same client are left out. Accepting "loadError"
            // as well ends the wait at once on failure instead of running to the timeout.
            return e.MainFrame && e.Browser == Id() && (e.Kind == "loadEnd" || e.Kind == "loadError");
        },
        timeoutMs, from);
    return done && done->Kind == "loadEnd";
}

// Polls until the condition is truthy. A script error gives null, which simply means another try,
// so the condition may refer to elements that do not exist yet. It must not be a promise, since
// "!!" turns any promise into true. The time limit is checked only between tries, and a timeout of
// 0 returns false without evaluating.
bool TBrowserSession::WaitForScript(const std::string& condition, int timeoutMs, BrowserId browser) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (Eval("!!(" + condition + ")", browser) == json(true)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace lorivan::tests
