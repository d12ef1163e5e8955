// Response filters, load completion, URL requests through a frame, downloads.
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

// Loads pages from the local test server and checks what the runtime reports and delivers for
// their requests, for URL requests made through a frame, and for downloads. Client hooks choose
// what is filtered, served or saved, and the session's client records events that the tests then
// search. Callbacks arrive on the runtime's threads, so recorders keep their state under a lock
// and tests wait for an end instead of assuming it. The runtime and server are shared by the
// tests, so changed URL patterns have to be put back.
class TRecordingFilter : public IResponseFilter {
public:
    void OnData(const std::string& chunk) override {
        std::lock_guard lock(FLock);
        FBody += chunk;
        ++FChunks;
    }
    void OnEnd() override {
        std::lock_guard lock(FLock);
        FEnded = true;
    }
    std::string Body() {
        std::lock_guard lock(FLock);
        return FBody;
    }
    bool Ended() {
        std::lock_guard lock(FLock);
        return FEnded;
    }

private:
    std::mutex FLock;
    std::string FBody;
    int FChunks = 0;
    bool FEnded = false;
};

TEST(Requests, PostBodyIsSeenUnchangedByAFilterAndCountedAtLoadComplete) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    auto filter = std::make_shared<TRecordingFilter>();
    // The hook decides by URL; a null filter leaves the response without one, so the body recorded
    // here comes from /echo alone.
    session.Client().Filter = [&](const TResourceRequest& request, const TResponseInfo&)
        -> std::shared_ptr<IResponseFilter> {
        return request.Url.find("/echo") != std::string::npos ? filter : nullptr;
    };
    // A body of 300 000 bytes with every byte value arrives in more than one piece.
    json result = session.Eval(R"JS((async () => {
        const parts = [];
        for (let i = 0; i < 3000; i++) parts.push('{"n":' + String(i).padStart(5, '0') + ',"t":"žluťoučký kůň ' + '-'.repeat(60) + '"},');
        const body = '[' + parts.join('').slice(0, -1) + ']';
        const response = await fetch('/echo', {method: 'POST', body, headers: {'X-Lorivan-Offline': '1', 'Content-Type': 'application/json'}});
        const text = await response.text();
        return {same: text === body, length: new TextEncoder().encode(body).length, body};
    })())JS");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["same"], true);
    std::string body = result["body"].get<std::string>();
    // This is the UTF-8 length, not the script's string length. Each of the 3000 parts has 93
    // characters but 99 bytes, as six letters take two bytes each; without the last comma and with
    // the two brackets that makes 297001 bytes.
    int64_t length = result["length"].get<int64_t>();
    ASSERT_EQ(int64_t(body.size()), length);

    // WaitFor also finds events that were recorded earlier, which is why the completion can be
    // awaited first and the events before it looked up afterwards.
    auto complete = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "complete" && e.Url.find("/echo") != std::string::npos;
    });
    ASSERT_TRUE(complete);
    EXPECT_TRUE(complete->OnIoThread);
    EXPECT_EQ(complete->Status, TUrlRequestStatus::usSuccess);
    EXPECT_EQ(complete->Code, 200);
    EXPECT_EQ(complete->Response.MimeType, "application/json");
    EXPECT_EQ(complete->Bytes, length);
    // There is no wait here: the filter must have had its end before the completion was reported.
    EXPECT_TRUE(filter->Ended());
    EXPECT_EQ(filter->Body(), body);

    // The three events describe the same request: identifier, method and headers.
    auto resource = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "resource" && e.Url.find("/echo") != std::string::npos;
    });
    auto filtered = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "filter" && e.Url.find("/echo") != std::string::npos;
    });
    ASSERT_TRUE(resource && filtered);
    EXPECT_TRUE(resource->OnIoThread);
    EXPECT_TRUE(filtered->OnIoThread);
    for (const TEvent* e : {&*resource, &*filtered, &*complete}) {
        // The identifier ties the three events to one request; a second request to the same
        // address would carry another.
        EXPECT_EQ(e->Request.Identifier, resource->Request.Identifier);
        EXPECT_EQ(e->Request.Method, "POST");
        EXPECT_EQ(HeaderValue(e->Request.Headers, "X-Lorivan-Offline"), "1");
        EXPECT_EQ(HeaderValue(e->Request.Headers, "Origin"), server);
    }
}

TEST(Requests, InterceptionCanBeLimitedToSomeUrls) {
    auto& runtime = TRuntimeWorld::Get().Runtime();
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    // Just /echo addresses match now. The page itself and /landing stay outside the pattern.
    runtime.SetInterceptedUrlPatterns({server + "/echo*"});
    TBrowserSession session;
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    // Remembers how many events there are, so that the wait below looks only at those that come
    // after the load.
    size_t from = session.Client().EventCount();
    // Promise.all returns once both bodies have been read, so both requests are over before the
    // events are examined.
    session.Eval("Promise.all([fetch('/landing?from=fetch').then(r => r.text()), fetch('/echo', {method: 'POST', body: 'x'}).then(r => r.text())])");
    auto echo = session.Client().WaitFor(
        [](const TEvent& e) { return e.Kind == "complete" && e.Url.find("/echo") != std::string::npos; }, 5000, from);
    // Put back before the next assertion, because a failing ASSERT leaves the test at once and the
    // runtime is shared with the tests that follow.
    runtime.SetInterceptedUrlPatterns({"*"});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->Bytes, 1);
    for (auto& e : session.Client().Events())
        if ((e.Kind == "resource" || e.Kind == "complete") && e.Url.find("from=fetch") != std::string::npos)
            ADD_FAILURE() << "request outside the patterns was intercepted: " << e.Kind;
}

// Observed requests reach the same three events from the network events alone: none of
// them pauses, an answer for one is not served, and a filter sees the whole body after the
// load, before the completion. Intercepted ones keep pausing and being served.
TEST(Requests, ObservedRequestsReachTheClientWithoutPausing) {
    auto& runtime = TRuntimeWorld::Get().Runtime();
    // The pause counters are not part of the runtime's public interface, so the test reaches for
    // the core beneath it.
    auto core = platform::cdp::CoreOf(runtime);
    ASSERT_TRUE(core);
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    runtime.SetObservedUrlPatterns({server + "/*"});
    runtime.SetInterceptedUrlPatterns({server + "/served/*"});
    // The destructor puts the patterns back on every way out, including a failed ASSERT. It is
    // declared before the session and so runs after the session has been destroyed.
    struct TRestore {
        IBrowserRuntime& Runtime;
        ~TRestore() {
            Runtime.SetObservedUrlPatterns({});
            Runtime.SetInterceptedUrlPatterns({"*"});
        }
    } restore{runtime};
    TBrowserSession session;
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    auto filter = std::make_shared<TRecordingFilter>();
    session.Client().Filter = [&](const TResourceRequest& request, const TResponseInfo&)
        -> std::shared_ptr<IResponseFilter> {
        return request.Url.find("/echo") != std::string::npos ? filter : nullptr;
    };
    // Offers an answer for any request on purpose. Only a paused request can be answered, so if
    // /echo were paused the page would receive the wrong text and "same" would be false.
    session.Client().Serve = [](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        TResourceResponse answer;
        answer.Status = 200;
        answer.MimeType = "text/plain";
        answer.Body = request.Url.find("/served/") != std::string::npos ? "from the host" : "must not be served";
        return answer;
    };
    // The counters belong to the shared core and may already be above zero, so the test compares
    // against these starting values.
    const int echoPauses = core->PauseCount(server + "/echo");
    const int servedPauses = core->PauseCount(server + "/served/");
    size_t from = session.Client().EventCount();
    json result = session.Eval(R"JS((async () => {
        const body = JSON.stringify({n: 'x'.repeat(200000), t: 'žluťoučký kůň'});
        const response = await fetch('/echo', {method: 'POST', body, headers: {'X-Lorivan-Offline': '1', 'Content-Type': 'application/json'}});
        const text = await response.text();
        const served = await (await fetch('/served/file.txt')).text();
        return {same: text === body, length: new TextEncoder().encode(body).length, body, served};
    })())JS");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["same"], true) << "the page got another answer than the server's";
    EXPECT_EQ(result["served"], "from the host");
    const std::string body = result["body"].get<std::string>();

    auto complete = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "complete" && e.Url.find("/echo") != std::string::npos;
    }, 10000, from);
    ASSERT_TRUE(complete);
    EXPECT_TRUE(complete->OnIoThread);
    EXPECT_EQ(complete->Status, TUrlRequestStatus::usSuccess);
    EXPECT_EQ(complete->Code, 200);
    EXPECT_EQ(complete->Response.MimeType, "application/json");
    // The letters outside ASCII make bytes and characters differ: the string has 200028 characters
    // but 200034 bytes, and the completion has to count bytes.
    EXPECT_EQ(complete->Bytes, result["length"].get<int64_t>());
    EXPECT_TRUE(filter->Ended()) << "the filter had not seen the body when the load completed";
    EXPECT_EQ(filter->Body(), body);
    auto resource = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "resource" && e.Url.find("/echo") != std::string::npos;
    }, 10000, from);
    auto filtered = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "filter" && e.Url.find("/echo") != std::string::npos;
    }, 10000, from);
    ASSERT_TRUE(resource && filtered);
    for (const TEvent* e : {&*resource, &*filtered, &*complete}) {
        EXPECT_TRUE(e->OnIoThread) << e->Kind;
        EXPECT_EQ(e->Request.Identifier, resource->Request.Identifier) << e->Kind;
        EXPECT_EQ(e->Request.Method, "POST") << e->Kind;
        EXPECT_EQ(HeaderValue(e->Request.Headers, "X-Lorivan-Offline"), "1") << e->Kind;
    }
    // The network layer adds "Origin" after the request was announced: the response's
    // filter and the completion know it.
    for (const TEvent* e : {&*filtered, &*complete})
        EXPECT_EQ(HeaderValue(e->Request.Headers, "Origin"), server) << e->Kind;
    // No new pause for the observed address, while the intercepted one below must have gained at
    // least one. The second check proves that the counter works at all.
    EXPECT_EQ(core->PauseCount(server + "/echo"), echoPauses);
    EXPECT_GT(core->PauseCount(server + "/served/"), servedPauses);
}

TEST(Requests, UrlRequestThroughAFrameCarriesThePageCookies) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    // Stores the session cookie that the URL request below is expected to send.
    ASSERT_TRUE(session.LoadAndWait(server + "/set-cookie"));
    std::mutex lock;
    std::condition_variable done;
    std::optional<TUrlRequestResult> result;
    bool onUi = false;
    TUrlRequest request;
    request.Url = server + "/cookie-echo";
    // CollectBody wraps one callback into a client that gathers the pieces, so the whole body
    // arrives in the result. The streamed requests further down get theirs piece by piece and find
    // the result's body empty.
    session.Browser()->StartUrlRequest(session.Browser()->MainFrame(), request,
                                       CollectBody([&](const TUrlRequestResult& r) {
                                           std::lock_guard l(lock);
                                           // Noted inside the callback, since the thread can be
                                           // seen only there; the test thread checks it
                                           // afterwards.
                                           onUi = TRuntimeWorld::Get().Runtime().OnUiThread();
                                           result = r;
                                           done.notify_all();
                                       }));
    std::unique_lock l(lock);
    // The predicate is tested before sleeping, so a result that came before the wait began is not
    // missed.
    ASSERT_TRUE(done.wait_for(l, std::chrono::seconds(10), [&] { return result.has_value(); }));
    EXPECT_TRUE(onUi);
    EXPECT_EQ(result->Status, 200);
    EXPECT_EQ(result->ErrorCode, 0);
    // HttpOnly: the page's scripts cannot read it, yet the request carries it.
    EXPECT_EQ(result->Body, "cookie=lorivan_session=abc123");
    EXPECT_EQ(HeaderValue(result->Headers, "content-type"), "text/plain");
    // The lock must be free again before the next request, whose callback takes the same mutex on
    // the runtime's side.
    l.unlock();
    EXPECT_EQ(session.Eval("document.cookie"), "");

    // Every component's browsers share the one request context: another component's
    // browser sends the same cookie.
    TBrowserSession other;
    ASSERT_TRUE(other.LoadAndWait(server + "/cookie-echo"));
    EXPECT_EQ(other.Eval("document.body.textContent"), "cookie=lorivan_session=abc123");

    // A redirect ends the request instead of being followed.
    result.reset();
    request.Url = server + "/redirect";
    session.Browser()->StartUrlRequest(session.Browser()->MainFrame(), request,
                                       CollectBody([&](const TUrlRequestResult& r) {
                                           std::lock_guard g(lock);
                                           result = r;
                                           done.notify_all();
                                       }));
    l.lock();
    ASSERT_TRUE(done.wait_for(l, std::chrono::seconds(10), [&] { return result.has_value(); }));
    // A redirect counts as a result and not as a failure: the status is 302, the error code stays
    // 0, and the Location header is passed on in the relative form the server sent.
    EXPECT_EQ(result->Status, 302);
    EXPECT_EQ(result->ErrorCode, 0);
    EXPECT_EQ(HeaderValue(result->Headers, "Location"), "/landing?from=redirect");
    EXPECT_EQ(result->Body, "");
}

TEST(Requests, UrlRequestOfAClosedBrowserEndsWithAnError) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    std::mutex lock;
    std::condition_variable done;
    std::optional<TUrlRequestResult> result;
    TUrlRequest request;
    request.Url = server + "/slow?from=closing";
    // The clock starts before the request does, so the time it takes to reach the server counts
    // towards the limit at the end.
    auto started = std::chrono::steady_clock::now();
    session.Browser()->StartUrlRequest(session.Browser()->MainFrame(), request, CollectBody([&](const TUrlRequestResult& r) {
        std::lock_guard l(lock);
        result = r;
        done.notify_all();
    }));
    // The browser closes while the server holds the answer.
    auto begun = [] {
        // The server notes a BEGUN line when it takes up the slow request. Closing before that
        // could end a request that had never left the browser, and the test would show nothing
        // about one in progress.
        for (const auto& hit : TRuntimeWorld::Get().Hits())
            if (hit == "BEGUN /slow from=closing") return true;
        return false;
    };
    const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!begun() && std::chrono::steady_clock::now() < asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(begun()) << "the request did not reach the server";
    session.Browser()->CloseBrowser();
    std::unique_lock l(lock);
    ASSERT_TRUE(done.wait_for(l, std::chrono::seconds(10), [&] { return result.has_value(); }));
    // No response ever came, so the status is 0 and only the error code tells that the request
    // failed.
    EXPECT_EQ(result->Status, 0);
    EXPECT_NE(result->ErrorCode, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// What a streamed URL request handed its client, from the runtime's UI thread.
class TStreamRecord {
public:
    // Keeps this many pieces, then refuses the next one (-1: keeps every piece).
    explicit TStreamRecord(int keep = -1) : FKeep(keep) {}
    // Both callbacks hold a pointer to this record, so it has to outlive the request. They run on
    // the runtime's side while the test reads the results through the locked getters.
    TUrlRequestClient Client() {
        TUrlRequestClient client;
        client.OnData = [this](const std::string& piece) {
            std::lock_guard lock(FLock);
            // The flag is sticky: a single call away from the UI thread leaves it set for good.
            // OnDone feeds the same flag.
            FOffUi |= !TRuntimeWorld::Get().Runtime().OnUiThread();
            // A piece is late if it follows the end or the cancel mark. This is noted before the
            // refusal below, so a refused piece is checked as well.
            FLateData |= FEnds > 0 || FCancelled;
            // Returning false refuses the piece and leaves it out of the record. With FKeep at 2,
            // the third piece is the one refused.
            if (FKeep >= 0 && int(FPieces.size()) >= FKeep) return false;
            FPieces.push_back(piece.size());
            FBody += piece;
            FChanged.notify_all();
            return true;
        };
        client.OnDone = [this](const TUrlRequestResult& result) {
            std::lock_guard lock(FLock);
            FOffUi |= !TRuntimeWorld::Get().Runtime().OnUiThread();
            // Counted instead of set, so that a second end shows up as 2.
            ++FEnds;
            FResult = result;
            FChanged.notify_all();
        };
        return client;
    }
    bool WaitForPieces(size_t count, int ms = 10000) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FPieces.size() >= count; });
    }
    // An empty optional means that no end came in time, which keeps a request that hangs apart
    // from one that ended with an error.
    std::optional<TUrlRequestResult> WaitForEnd(int ms = 15000) {
        std::unique_lock lock(FLock);
        if (!FChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FEnds > 0; })) return std::nullopt;
        return FResult;
    }
    // Marks the moment the test cancelled: a piece after it is a fault.
    void Cancelled() {
        // Has to run on the UI thread right after Cancel. Pieces arrive on that thread too, so
        // none can slip in between the cancel and the mark.
        std::lock_guard lock(FLock);
        FCancelled = true;
    }
    std::string Body() {
        std::lock_guard lock(FLock);
        return FBody;
    }
    std::vector<size_t> Pieces() {
        std::lock_guard lock(FLock);
        return FPieces;
    }
    int Ends() {
        std::lock_guard lock(FLock);
        return FEnds;
    }
    bool LateData() {
        std::lock_guard lock(FLock);
        return FLateData;
    }
    bool OffUi() {
        std::lock_guard lock(FLock);
        return FOffUi;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FKeep;
    std::vector<size_t> FPieces;
    std::string FBody;
    TUrlRequestResult FResult;
    int FEnds = 0;
    bool FCancelled = false, FLateData = false, FOffUi = false;
};

// Byte i is i * 7 modulo 251, so byte 36 is 252 % 251 = 1. The pattern repeats every 251 bytes,
// which does not divide a 256 KiB piece: the next full piece starts 100 bytes further into the
// cycle, so swapped or lost pieces show. A shorter pattern is the beginning of a longer one, which
// the size limit test relies on.
std::string Pattern(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += char(i * 7 % 251);
    return bytes;
}

// Waits a little longer after the end for a second end or a piece that must not come; the
// end of another request started afterwards marks that everything before it was delivered.
void ExpectNothingAfterTheEnd(TBrowserSession& session, TStreamRecord& record) {
    // Call this only after the record has ended, for it expects exactly one end. The marker has a
    // record of its own, so its pieces do not mix with those being checked.
    TStreamRecord marker;
    TUrlRequest request;
    request.Url = TRuntimeWorld::Get().ServerOrigin() + "/landing?from=marker";
    session.Browser()->StartUrlRequest(session.Browser()->MainFrame(), request, marker.Client());
    // A failing ASSERT here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(marker.WaitForEnd());
    EXPECT_EQ(record.Ends(), 1);
    EXPECT_FALSE(record.LateData());
}

// The body arrives in pieces, each small enough for one protocol message, in order and
// whole, with or without a Content-Length, and all on the UI thread.
TEST(Requests, AUrlRequestStreamsItsBodyInPieces) {
    TBrowserSession session;
    const std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        TStreamRecord record;
        TUrlRequest request;
        request.Url = server + "/bytes?n=3000000" + (chunked ? "&chunked=1" : "");
        request.MaxBytes = 3000000;  // exactly the size: not too large
        ASSERT_TRUE(session.Browser()->StartUrlRequest(session.Browser()->MainFrame(), request, record.Client()));
        auto result = record.WaitForEnd(30000);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->Status, 200);
        EXPECT_EQ(result->ErrorCode, 0);
        EXPECT_TRUE(result->Body.empty()) << "the body went to the pieces";
        // A header that is absent reads as an empty string, which confirms that the chunked answer
        // really came without a length.
        EXPECT_EQ(HeaderValue(result->Headers, "content-length"), chunked ? "" : "3000000");
        const auto pieces = record.Pieces();
        // At 256 KiB at most, 3000000 bytes need at least 12 pieces, so this bound leaves room for
        // a change in piece size but not for a body sent in one go.
        EXPECT_GT(pieces.size(), 4u);
        for (size_t size : pieces) EXPECT_LE(size, 256u * 1024u);
        // Compared inside EXPECT_TRUE so that a failure does not print two bodies of three million
        // bytes.
        EXPECT_TRUE(record.Body() == Pattern(3000000)) << "the pieces do not make up the body";
        EXPECT_FALSE(record.OffUi());
        ExpectNothingAfterTheEnd(session, record);
    }
}

// A cancel aborts the page's fetch: the server sees its connection go, the client hears
// "aborted" once and no piece after the cancel. A client that refuses a piece cancels the
// same way. A page that navigates away takes its request with it.
TEST(Requests, AUrlRequestEndsOnceWhenCancelledRefusedOrLeftByItsPage) {
    const std::string server = TRuntimeWorld::Get().ServerOrigin();
    enum class TEnd { teCancel, teRefuse, teNavigate };
    for (TEnd end : {TEnd::teCancel, TEnd::teRefuse, TEnd::teNavigate}) {
        SCOPED_TRACE(end == TEnd::teCancel ? "cancel" : end == TEnd::teRefuse ? "refused piece" : "navigation");
        // Each way of ending gets a fresh session, since one of them moves the page elsewhere.
        TBrowserSession session;
        ASSERT_TRUE(session.LoadAndWait(server + "/page"));
        // The refusing client keeps two pieces and turns down the third; the other two keep
        // whatever comes.
        TStreamRecord record(end == TEnd::teRefuse ? 2 : -1);
        TUrlRequest request;
        request.Url = server + "/download-held";  // never ends by itself
        auto call = session.Browser()->StartUrlRequest(session.Browser()->MainFrame(), request, record.Client());
        ASSERT_TRUE(call);
        // The body never finishes, so two pieces here prove that data is handed on while the
        // request is still running. They also make sure there is something in progress to stop.
        ASSERT_TRUE(record.WaitForPieces(2)) << "the held body did not arrive piece by piece";
        if (end == TEnd::teCancel) {
            // The task refers to local variables, so the test has to wait for this promise before
            // it goes on.
            std::promise<void> cancelled;
            // On the UI thread, as the drag does: nothing may arrive after Cancel returned.
            TRuntimeWorld::Get().Runtime().PostTask([&] {
                call->Cancel();
                record.Cancelled();
                call->Cancel();  // a second cancel changes nothing
                cancelled.set_value();
            });
            cancelled.get_future().wait();
        } else if (end == TEnd::teNavigate) {
            session.Browser()->LoadUrl(server + "/landing?from=away");
        }
        auto result = record.WaitForEnd();
        ASSERT_TRUE(result) << "the request never ended";
        // For a navigation the code is compared with itself, which accepts any value; the next
        // line then just asks that it is not zero. A cancel and a refused piece must both give the
        // aborted code.
        EXPECT_EQ(result->ErrorCode, end == TEnd::teNavigate ? result->ErrorCode : kUrlRequestAborted);
        EXPECT_NE(result->ErrorCode, 0);
        EXPECT_TRUE(TRuntimeWorld::Get().WaitForDroppedDownload(std::chrono::seconds(20)))
            << "the server kept sending: the page's fetch was not aborted";
        // After a navigation the arrival of the new page takes the place of the marker request.
        // The two checks below then cover all three cases.
        if (end == TEnd::teNavigate) ASSERT_TRUE(session.WaitForScript("location.search === '?from=away'"));
        else ExpectNothingAfterTheEnd(session, record);
        EXPECT_EQ(record.Ends(), 1);
        EXPECT_FALSE(record.LateData());
    }
}

// Too large: a Content-Length above the limit ends the request before any of the body is
// handed on; a body without one is cut off once it passes the limit.
TEST(Requests, AUrlRequestOverItsByteLimitFailsAsTooLarge) {
    TBrowserSession session;
    const std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        TStreamRecord record;
        TUrlRequest request;
        request.Url = server + "/bytes?n=2000000" + (chunked ? "&chunked=1" : "");
        // Far below the 2000000 bytes on offer, but above one full piece: 262144 bytes fit, while
        // a second full piece would bring the total to 524288.
        request.MaxBytes = 300000;
        ASSERT_TRUE(session.Browser()->StartUrlRequest(session.Browser()->MainFrame(), request, record.Client()));
        auto result = record.WaitForEnd();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ErrorCode, kUrlRequestTooLarge);
        // The headers had arrived before the limit was applied, so the status is the server's 200
        // even though the request failed.
        EXPECT_EQ(result->Status, 200);
        if (chunked) {
            EXPECT_LE(record.Body().size(), 300000u);
            // Whatever was handed on before the cut must be the unbroken beginning of the body,
            // however long it turned out to be.
            EXPECT_TRUE(record.Body() == Pattern(record.Body().size()));
        } else {
            // With a length in the headers the decision falls before the body is read, so not even
            // a first piece may arrive.
            EXPECT_TRUE(record.Pieces().empty()) << "the body was read although its length was too large";
        }
        ExpectNothingAfterTheEnd(session, record);
    }
}

TEST(Requests, DownloadIsContinuedToTheChosenPath) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    std::string target = TRuntimeWorld::Get().TempFolder() + "/saved-report.bin";
    session.Client().DownloadPath = target;
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    // The closing 0 gives the script a plain value to return.
    session.Eval("const a = document.createElement('a'); a.href = '/download'; document.body.append(a); a.click(); 0");
    auto download = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "download"; });
    ASSERT_TRUE(download);
    EXPECT_EQ(download->Url, server + "/download");
    // This is the suggested file name, while the file itself goes to the path chosen above.
    EXPECT_EQ(download->Text, "report.bin");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(target) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(target));
    std::ifstream in(target, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 5000u);
    // Here byte i is simply i modulo 251, so byte 251 is 0 again; this is not the formula that
    // Pattern uses. The loop stops at the first difference to keep the output short.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != char(i % 251)) {
            ADD_FAILURE() << "byte " << i << " differs";
            break;
        }
    // The page stayed where it was.
    EXPECT_EQ(session.Browser()->MainFrame()->Url(), server + "/page");
}

// The download never ends by itself, so only the runtime's cancel can end it: the test waits
// for the browser to drop the connection, then for its partial file to go, instead of
// guessing how long a cancel takes.
TEST(Requests, DownloadLeftToTheDefaultIsNotSaved) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    std::string profileDownloads = TRuntimeWorld::Get().TempFolder() + "/local/LorivanCEF/Chromium/LorivanDownloads";
    // Neither a path nor the dialog was set on this client, so the download is left to the
    // default.
    session.Eval("const a = document.createElement('a'); a.href = '/download-held'; document.body.append(a); a.click(); 0");
    ASSERT_TRUE(session.Client().WaitFor([](const TEvent& e) { return e.Kind == "download"; }));
    ASSERT_TRUE(TRuntimeWorld::Get().WaitForDroppedDownload(std::chrono::seconds(30)))
        << "the refused download was not cancelled";
    // Counts every entry whatever its name, so a partial file under a temporary name is found too.
    // The iterator throws if the folder does not exist, so the folder must be there by now.
    auto leftInProfile = [&] {
        size_t left = 0;
        for (auto& entry : std::filesystem::directory_iterator(profileDownloads)) {
            (void)entry;
            ++left;
        }
        return left;
    };
    // The dropped connection does not show that the file is gone as well, so its removal gets a
    // wait of its own.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (leftInProfile() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(leftInProfile(), 0u) << "the cancelled download's partial file stayed";
    // Downloads pass through the profile, which only the user may enter.
    for (const std::string& folder : {profileDownloads, TRuntimeWorld::Get().TempFolder() + "/local/LorivanCEF/Chromium"})
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::mask,
                  std::filesystem::perms::owner_all)
            << folder;
    // An empty profile folder alone could also mean that the file had been moved on, so the user's
    // download folder is checked too.
    EXPECT_FALSE(std::filesystem::exists(TRuntimeWorld::Get().TempFolder() + "/Downloads/held.bin"));
}

// Continued with the save dialog (as the product does): with no dialog of its own the
// runtime saves under the suggested name in the user's download folder, and a file that
// is already there is never replaced.
TEST(Requests, DownloadWithTheDialogGoesToTheDownloadFolderBesideEarlierFiles) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    session.Client().DownloadWithDialog = true;
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    const std::filesystem::path folder = TRuntimeWorld::Get().TempFolder() + "/Downloads";
    std::error_code ec;
    // Clears out what earlier tests may have saved, so that the first download finds its plain
    // name free. With the error code argument a failure to remove does not throw.
    std::filesystem::remove_all(folder, ec);
    // The braces give the constant a scope of its own; the script runs twice in the same page, and
    // a second declaration at the top level would be an error.
    const std::string start =
        "{ const a = document.createElement('a'); a.href = '/download'; document.body.append(a); a.click(); } 0";
    auto waitForFile = [](const std::filesystem::path& path) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::filesystem::exists(path);
    };

    session.Eval(start);
    ASSERT_TRUE(waitForFile(folder / "report.bin"));
    EXPECT_EQ(std::filesystem::file_size(folder / "report.bin"), 5000u);
    {
        // Replaces the content with text that no download would produce, so an overwrite can be
        // told from a file left alone. The inner block closes the stream, and so writes it out,
        // before the second download starts.
        std::ofstream mark(folder / "report.bin", std::ios::binary | std::ios::trunc);
        mark << "the user's own file";
    }
    session.Eval(start);
    // The name is taken now, so a number goes before the extension.
    ASSERT_TRUE(waitForFile(folder / "report (1).bin"));
    // The second download is whole once its file has all the bytes.
    const auto whole = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // If the size cannot be read, this form returns the largest possible value instead of
    // throwing; that is not 5000 either, so the loop keeps waiting.
    while (std::filesystem::file_size(folder / "report (1).bin", ec) != 5000u && std::chrono::steady_clock::now() < whole)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(std::filesystem::file_size(folder / "report (1).bin"), 5000u);
    std::ifstream in(folder / "report.bin", std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The earlier file must still hold the text written above, which a check of its existence
    // alone would not show.
    EXPECT_EQ(kept, "the user's own file");
    EXPECT_EQ(session.Browser()->MainFrame()->Url(), server + "/page");
    // Leaves no files behind for tests that look into the same download folder.
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace lorivan::tests
