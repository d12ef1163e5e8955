// Observation of sync requests: the start table, MEASURE outcomes and durations, TRACE
// for refusals whose start was not seen, and PROOF capture of JSON answers.
#include <gtest/gtest.h>

#include "offline/RequestObserver.h"
#include "tests/bundles/HubKit.h"

namespace lorivan::bundles_test {
namespace {

using platform::TResourceRequest;
using platform::TResponseInfo;
using platform::TUrlRequestStatus;

// Feeds request events by hand into an offline::TRequestObserver and reads back the packets it
// sends through a scripted hub. The usual path is Start, which records the request identifier with
// the document bound to the browser, then Response, which may send a TRACE or return a body
// filter, then CompleteRequest, which drops the record and sends a MEASURE. A returned filter
// collects body chunks and sends one PROOF when they form a whole JSON object. The state they
// share is the hub: its bound document, account origin, tick counter and queue of sent packets,
// which is emptied by reading it.
const std::string kOrigin = "https://posta.example.cz";
// Ends right before the step name, so a test appends one: kEndpoint + "sync" requests the step
// "sync", and kEndpoint alone has an empty step.
const std::string kEndpoint = kOrigin + "/ps/ajax-email-klient-lorivan?akce=offline_";
const std::string kWebPage = kOrigin + "/ps/plugin-email-klient-schranka";
const std::string kToken = "{0F8A3C11-2B4D-4E6F-8A9B-0C1D2E3F4A5B}";
const std::string kScope(64, 'b');

// Origin must stay the last header pushed: the case without an Origin header removes it with
// pop_back. With marked set to false the X-Lorivan-Offline header is left out, so a test can add
// its own variant.
TResourceRequest Post(const std::string& url, std::uint64_t id = 11, bool marked = true,
                      std::string origin = kOrigin) {
    TResourceRequest request;
    request.Identifier = id;
    request.Url = url;
    request.Method = "POST";
    if (marked) request.Headers.push_back({"X-Lorivan-Offline", "1"});
    request.Headers.push_back({"Origin", std::move(origin)});
    return request;
}

// The default type is neither JSON nor HTML, so a plain Reply(200) measures as a success and a
// plain Reply(500) yields no proof filter.
TResponseInfo Reply(int status, std::string mime = "application/octet-stream") {
    TResponseInfo info;
    info.Status = status;
    info.MimeType = std::move(mime);
    return info;
}

// Binds one "web" document to browser 1 before each test; the tests then vary one condition at a
// time against that working setup.
class Observation : public ::testing::Test {
protected:
    void SetUp() override {
        Hub.OriginValue = kOrigin;
        Hub.ScopeValue = kScope;
        // The browser number, token and frame identifier must agree with Browser, Packet and Main
        // below. Otherwise starts are not recorded and the expected packets do not match.
        Hub.Bind(1, kToken, "main", "web");
    }
    // Builds the full expected packet, so a test compares the envelope as well as the payload. The
    // payload comes last and is appended unescaped. Token, scope and origin are those set in
    // SetUp.
    std::string Packet(const std::string& command, const std::string& kind,
                       const std::string& payload) {
        return command + "|" + kToken + "|0|" + kind + "|" + kScope + "|" + kOrigin + "|" + payload;
    }
    void Start(const TResourceRequest& request, bool main = true) {
        Observer.Start(Browser, main ? Main : Sub, request);
    }
    // Reports the completion from the main frame. Measured durations come from Hub.Tick, not from
    // the constant passed last, which is the same for every case.
    void Complete(const TResourceRequest& request, const TResponseInfo& response,
                  TUrlRequestStatus status = TUrlRequestStatus::usSuccess) {
        Observer.CompleteRequest(Browser, Main, request, response, status, 10);
    }
    // Empties the hub's queue and keeps only the packet texts, dropping the reply callbacks. A
    // second call returns just what was sent in between, so tests also use it to separate their
    // steps.
    std::vector<std::string> SentPackets() {
        std::vector<std::string> out;
        for (auto& sent : Hub.TakeSent()) out.push_back(sent.Packet);
        return out;
    }

    // Declared before Observer, which is built from it and must be destroyed first.
    TScriptedHub Hub;
    offline::TRequestObserver Observer{Hub};
    std::shared_ptr<TPlainBrowser> Browser = std::make_shared<TPlainBrowser>(1);
    std::shared_ptr<TPlainFrame> Main = std::make_shared<TPlainFrame>("main", true, kWebPage);
    // Has the same URL as Main, so a different result can only come from its being a sub-frame.
    std::shared_ptr<TPlainFrame> Sub = std::make_shared<TPlainFrame>("sub", false, kWebPage);
};

// The cases also fix which outcome wins when several could apply. A canceled request is "network"
// even with status 200, a 302 is "unexpected_response" even with an HTML body, and a 403 is
// "http_error" even with one. Only a 200 with HTML gives "html_response".
TEST_F(Observation, MeasuresEachStepWithItsOutcomeAndDuration) {
    const struct {
        const char* What;
        std::string Step;
        TResponseInfo Response;
        TUrlRequestStatus Status;
        std::uint64_t Elapsed;
        std::string Payload;
    } cases[] = {
        {"success", "sync", Reply(200), TUrlRequestStatus::usSuccess, 250,
         R"({"step":"sync","http":200,"code":"success","ms":250})"},
        {"JSON success", "info", Reply(200, "application/json"), TUrlRequestStatus::usSuccess, 3,
         R"({"step":"info","http":200,"code":"success","ms":3})"},
        {"equal ticks count as 1 ms", "session", Reply(200), TUrlRequestStatus::usSuccess, 0,
         R"({"step":"session","http":200,"code":"success","ms":1})"},
        {"a redirect", "sync", Reply(302, "text/html"), TUrlRequestStatus::usSuccess, 9,
         R"({"step":"sync","http":302,"code":"unexpected_response","ms":9})"},
        {"no status", "content", Reply(0), TUrlRequestStatus::usSuccess, 9,
         R"({"step":"content","http":0,"code":"unexpected_response","ms":9})"},
        {"an aborted request", "sync", Reply(200), TUrlRequestStatus::usCanceled, 40,
         R"({"step":"sync","http":200,"code":"network","ms":40})"},
        {"a failed request", "upload", Reply(0), TUrlRequestStatus::usFailed, 40,
         R"({"step":"upload","http":0,"code":"network","ms":40})"},
        {"a server error", "apply", Reply(500, "application/json"), TUrlRequestStatus::usSuccess, 12,
         R"({"step":"apply","http":500,"code":"http_error","ms":12})"},
        {"a refusal", "status", Reply(403, "text/html"), TUrlRequestStatus::usSuccess, 12,
         R"({"step":"status","http":403,"code":"http_error","ms":12})"},
        {"an HTML page", "sync", Reply(200, "text/html"), TUrlRequestStatus::usSuccess, 5,
         R"({"step":"sync","http":200,"code":"html_response","ms":5})"},
    };
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        // A fresh identifier for each case, starting at 101, keeps one case's start from being
        // matched by another's completion.
        auto request = Post(kEndpoint + c.Step, ++id);
        Hub.Tick = 5000;
        Start(request);
        // The duration is the difference of two ticks: 5250 - 5000 gives 250 in the first case.
        // With no tick passed, the result is raised from 0 to 1.
        Hub.Tick = 5000 + c.Elapsed;
        Complete(request, c.Response, c.Status);
        auto sent = Hub.TakeSent();
        ASSERT_EQ(sent.size(), 1u) << c.What;
        EXPECT_EQ(sent[0].Packet, Packet("MEASURE", "web", c.Payload)) << c.What;
        // A MEASURE carries no reply callback, unlike a PROOF.
        EXPECT_FALSE(sent[0].Reply) << c.What;
        // Completion must remove the recorded start, or finished requests would fill up the
        // bounded table.
        EXPECT_TRUE(Hub.Docs[1].Started.empty()) << c.What;
    }
}

TEST_F(Observation, OnlyMarkedMainFramePostsOfTheWebDocumentAreTimed) {
    const auto check = [&](const char* what, auto&& act, bool measured) {
        // Most cases reuse identifier 11, so an entry left by an earlier case would hide whether
        // this one was recorded.
        Hub.Docs[1].Started.clear();
        act();
        EXPECT_EQ(Hub.Docs[1].Started.size(), measured ? 1u : 0u) << what;
    };
    check("a marked POST", [&] { Start(Post(kEndpoint + "sync")); }, true);
    check("without the header", [&] { Start(Post(kEndpoint + "sync", 11, false)); }, false);
    check("a GET", [&] {
        auto r = Post(kEndpoint + "sync");
        r.Method = "GET";
        Start(r);
    }, false);
    check("a sub-frame", [&] { Start(Post(kEndpoint + "sync"), false); }, false);
    check("another endpoint", [&] { Start(Post(kOrigin + "/ps/ajax-email-klient?akce=offline_sync")); }, false);
    check("another origin", [&] { Start(Post("https://jina.example.cz/ps/ajax-email-klient-lorivan?akce=offline_sync")); }, false);
    check("header value 2", [&] {
        // Built unmarked, so that the header with value "2" is the only marker on the request.
        auto r = Post(kEndpoint + "sync", 11, false);
        r.Headers.push_back({"x-lorivan-offline", "2"});
        Start(r);
    }, false);

    // Another frame identifier or a local page's document does not record starts.
    Hub.Bind(1, kToken, "other-frame", "web");
    Start(Post(kEndpoint + "sync"));
    EXPECT_TRUE(Hub.Docs[1].Started.empty());
    Hub.Bind(1, kToken, "main", "shell");
    Start(Post(kEndpoint + "sync"));
    EXPECT_TRUE(Hub.Docs[1].Started.empty());
    // With no document bound at all, Start has nowhere to record and must simply return.
    Hub.Docs.clear();
    Start(Post(kEndpoint + "sync"));
    // The document is bound again below, so the missing account origin is what prevents the record
    // here.
    Hub.OriginValue.clear();
    Hub.Bind(1, kToken, "main", "web");
    Start(Post(kEndpoint + "sync"));
    EXPECT_TRUE(Hub.Docs[1].Started.empty());
}

// A start that finds the table full empties it instead of evicting the oldest entry: after 256
// starts, number 257 is the only one left. The dropped requests then complete like ones whose
// start was never seen, without a MEASURE.
TEST_F(Observation, TheStartTableHoldsAtMost256Requests) {
    for (std::uint64_t id = 1; id <= 256; ++id) Start(Post(kEndpoint + "sync", id));
    EXPECT_EQ(Hub.Docs[1].Started.size(), 256u);
    Start(Post(kEndpoint + "sync", 257));
    EXPECT_EQ(Hub.Docs[1].Started.size(), 1u);
    EXPECT_TRUE(Hub.Docs[1].Started.contains(257));
}

// The step must match as a whole: "sync&x=1" is not shortened to "sync". Even when nothing is
// sent, the completion still clears the recorded start.
TEST_F(Observation, CompletionsWithoutAReportedStepOrStartSendNothing) {
    const struct {
        const char* What;
        std::string Url;
        bool Started;
    } cases[] = {
        {"a step with more query text", kEndpoint + "sync&x=1", true},
        {"an unknown step", kEndpoint + "drafts", true},
        {"an empty step", kEndpoint, true},
        {"no recorded start", kEndpoint + "sync", false},
    };
    std::uint64_t id = 300;
    for (const auto& c : cases) {
        auto request = Post(c.Url, ++id);
        if (c.Started) Start(request);
        Complete(request, Reply(200));
        EXPECT_TRUE(SentPackets().empty()) << c.What;
        EXPECT_FALSE(Hub.Docs[1].Started.contains(id)) << c.What;
    }
    // A completion in another document (a reload) finds no start either.
    auto request = Post(kEndpoint + "sync", 400);
    Start(request);
    // Only the token changes; browser, frame and request identifier stay the same. A start
    // therefore belongs to one document and cannot be measured against its successor.
    Hub.Bind(1, "{11111111-2222-3333-4444-555555555555}", "main", "web");
    Complete(request, Reply(200));
    EXPECT_TRUE(SentPackets().empty());
}

TEST_F(Observation, RefusalsWithoutASeenStartAreTracedOnce) {
    // Start not seen: traced.
    EXPECT_EQ(Observer.Response(Browser, Main, Post(kEndpoint + "sync", 20), Reply(500)), nullptr);
    // The refusal is reported from Response itself, without waiting for a completion. The null
    // result above follows from the reply not being JSON.
    EXPECT_EQ(SentPackets(), (std::vector<std::string>{
                                 Packet("TRACE", "web", R"({"code":"http_error","step":"sync","http":500})")}));
    // Start seen: only MEASURE at completion, never TRACE.
    auto seen = Post(kEndpoint + "apply", 21);
    Start(seen);
    // The recorded start promises a MEASURE at completion, which will carry the status, so a TRACE
    // here would report the same refusal twice.
    Observer.Response(Browser, Main, seen, Reply(500));
    EXPECT_TRUE(SentPackets().empty());
    Complete(seen, Reply(500));
    auto packets = SentPackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].rfind("MEASURE|", 0), 0u);

    // None of these identifiers was started, so the one deviation in each entry is what keeps it
    // quiet. Statuses 399 and 600 lie just outside the 4xx and 5xx classes.
    const struct {
        const char* What;
        TResourceRequest Request;
        TResponseInfo Response;
    } quiet[] = {
        {"status 399", Post(kEndpoint + "sync", 30), Reply(399)},
        {"status 600", Post(kEndpoint + "sync", 31), Reply(600)},
        {"an unknown step", Post(kEndpoint + "other", 32), Reply(500)},
        {"another Origin header", Post(kEndpoint + "sync", 33, true, "https://jina.example.cz"), Reply(500)},
        {"no Origin header", [] {
             auto r = Post(kEndpoint + "sync", 34);
             // Removes Origin, the header Post adds last.
             r.Headers.pop_back();
             return r;
         }(), Reply(500)},
        {"not marked", Post(kEndpoint + "sync", 35, false), Reply(500)},
    };
    for (const auto& q : quiet) {
        Observer.Response(Browser, Main, q.Request, q.Response);
        EXPECT_TRUE(SentPackets().empty()) << q.What;
    }
    // A local page's document is never traced.
    Hub.Bind(1, kToken, "main", "shell");
    Observer.Response(Browser, Main, Post(kEndpoint + "sync", 40), Reply(500));
    EXPECT_TRUE(SentPackets().empty());
}

// Two answers qualify: a JSON 403 for a step such as "sync", and a JSON 200 for exactly "info".
// Either way the Origin header must name the account's origin.
TEST_F(Observation, ProofFiltersAreMadeForJsonRefusalsAndTheInfoAnswer) {
    const struct {
        const char* What;
        std::string Step;
        TResponseInfo Response;
        std::string Origin;
        bool Filter;
    } cases[] = {
        {"403 JSON", "sync", Reply(403, "application/json"), kOrigin, true},
        {"200 JSON info", "info", Reply(200, "application/json"), kOrigin, true},
        {"200 JSON sync", "sync", Reply(200, "application/json"), kOrigin, false},
        {"200 JSON info with more query", "info&x", Reply(200, "application/json"), kOrigin, false},
        {"403 HTML", "sync", Reply(403, "text/html"), kOrigin, false},
        {"401 JSON", "sync", Reply(401, "application/json"), kOrigin, false},
        {"403 JSON from another origin", "sync", Reply(403, "application/json"), "https://jina.example.cz", false},
    };
    for (const auto& c : cases) {
        auto filter = Observer.Response(Browser, Main, Post(kEndpoint + c.Step, 50, true, c.Origin), c.Response);
        EXPECT_EQ(filter != nullptr, c.Filter) << c.What;
        // The 403 and 401 cases have no recorded start and may also send a TRACE, which is of no
        // interest here and is discarded.
        Hub.TakeSent();
    }
    // Any kind of document may prove; a sub-frame may not.
    Hub.Bind(1, kToken, "main", "detail");
    EXPECT_TRUE(Observer.Response(Browser, Main, Post(kEndpoint + "sync"), Reply(403, "application/json")));
    EXPECT_FALSE(Observer.Response(Browser, Sub, Post(kEndpoint + "sync"), Reply(403, "application/json")));
}

TEST_F(Observation, AProofIsSentOnceWithTheBodyByteForByte) {
    auto filter = Observer.Response(Browser, Main, Post(kEndpoint + "info"), Reply(200, "application/json"));
    ASSERT_TRUE(filter);
    const std::string body = "{\"ok\":true,\"accounts\":[{\"id\":\"a\",\"name\":\"Pe\xC5\xA1\xC3\xADk \\u00e9\"}]}\n";
    filter->OnData(body.substr(0, 10));
    // The first 30 bytes end inside the accounts array, at the opening quote of the id value, so
    // there is no complete object to send yet.
    filter->OnData(body.substr(10, 20));
    EXPECT_TRUE(Hub.TakeSent().empty());
    filter->OnData(body.substr(30));
    // Data and the end of the response after the report must not cause a second PROOF.
    filter->OnData("more");
    filter->OnEnd();
    auto sent = Hub.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Packet, Packet("PROOF", "web", body));
    ASSERT_TRUE(sent[0].Reply);

    // A reply "lock|" asks the main window to lock; other replies do nothing.
    sent[0].Reply("ok|");
    EXPECT_TRUE(Hub.Actions.empty());
    sent[0].Reply("lock|");
    ASSERT_EQ(Hub.Actions.size(), 1u);
    EXPECT_EQ(Hub.Actions[0], (std::pair<platform::BrowserId, std::string>{1, "lock"}));
}

// Tests the filter without an observer. A closing brace at the end of a chunk is not enough:
// {"a":"} does not parse, so the filter keeps collecting until the next chunk makes it {"a":"}"}.
// Text is forwarded unchanged except for invalid UTF-8, where the byte FF becomes the three bytes
// EF BF BD.
TEST_F(Observation, TheProofFilterReportsOnlyAWholeJsonObject) {
    std::vector<std::string> reports;
    auto capture = [&] {
        // Each call gives a filter with an empty buffer, but all of them append to the same
        // reports vector, which is why it is cleared between cases.
        return std::make_shared<offline::TProofFilter>([&](const std::string& t) { reports.push_back(t); });
    };
    struct TChunks {
        const char* What;
        std::vector<std::string> Chunks;
        std::vector<std::string> Expected;
    } cases[] = {
        {"an object in one chunk", {"{\"a\":1}"}, {"{\"a\":1}"}},
        {"a brace inside a string does not end it", {"{\"a\":\"}", "\"}"}, {"{\"a\":\"}\"}"}},
        {"ended by a space", {"{\"a\":1} "}, {"{\"a\":1} "}},
        {"ended by a tab, CR or LF", {"{\"a\":1}\r\n"}, {"{\"a\":1}\r\n"}},
        {"a chunk ending in another byte waits", {"{\"a\":1}x"}, {}},
        {"an array is never reported", {"[1,2]", " "}, {}},
        {"a string is never reported", {"\"x\"", " "}, {}},
        {"not JSON", {"<html>}"}, {}},
        {"reported once", {"{\"a\":1}", "{\"b\":2}"}, {"{\"a\":1}"}},
        {"invalid UTF-8 is decoded with replacement", {"{\"a\":\"\xff\"}"}, {"{\"a\":\"\xEF\xBF\xBD\"}"}},
    };
    for (const auto& c : cases) {
        reports.clear();
        auto filter = capture();
        for (const auto& chunk : c.Chunks) filter->OnData(chunk);
        EXPECT_EQ(reports, c.Expected) << c.What;
    }

    // Capture stops for good past 8,388,608 bytes, even if an object would follow.
    reports.clear();
    auto big = capture();
    const std::string head = "{\"pad\":\"";
    big->OnData(head);
    // The head is 8 bytes, so this adds 8,388,598 and leaves room for exactly two more. The three
    // bytes that follow make 8,388,609, one past the bound.
    big->OnData(std::string(offline::kMaxProofBytes - head.size() - 2, 'x'));
    EXPECT_TRUE(big->Capturing());
    big->OnData("\"}x");
    EXPECT_FALSE(big->Capturing());
    big->OnData("}");
    EXPECT_TRUE(reports.empty());
    // Exactly at the bound it still reports.
    auto edge = capture();
    edge->OnData(head);
    edge->OnData(std::string(offline::kMaxProofBytes - head.size() - 2, 'x'));
    // These two bytes bring the total to exactly 8,388,608 and complete the object.
    edge->OnData("\"}");
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].size(), offline::kMaxProofBytes);
}

TEST_F(Observation, AProofOfAReplacedDocumentIsDropped) {
    auto filter = Observer.Response(Browser, Main, Post(kEndpoint + "sync"), Reply(403, "application/json"));
    ASSERT_TRUE(filter);
    // Discards the TRACE sent for the 403, so the last check sees only what the filter sends.
    Hub.TakeSent();
    Hub.Bind(1, "{11111111-2222-3333-4444-555555555555}", "main", "web");
    // A complete object that would otherwise be sent as a PROOF. The filter stays tied to the
    // document that was bound when the response arrived.
    filter->OnData("{\"ok\":false,\"code\":\"revoked\"}");
    EXPECT_TRUE(Hub.TakeSent().empty());
}

TEST_F(Observation, AFilterOutlivingTheObserverDoesNothing) {
    // Declared outside the inner scope so that it outlives the local observer, as a filter still
    // held for a running response could.
    std::shared_ptr<platform::IResponseFilter> filter;
    {
        offline::TRequestObserver observer{Hub};
        filter = observer.Response(Browser, Main, Post(kEndpoint + "sync"), Reply(403, "application/json"));
        ASSERT_TRUE(filter);
        // The refusal itself was traced, its start having not been seen.
        ASSERT_EQ(Hub.TakeSent().size(), 1u);
    }
    // The object is complete, so the filter does try to report here and must notice that its
    // observer is gone instead of calling into it.
    filter->OnData("{\"ok\":false}");
    EXPECT_TRUE(Hub.TakeSent().empty());
}

}  // namespace
}  // namespace lorivan::bundles_test
