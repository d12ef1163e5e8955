// Navigation decisions and their flags, load ends and network error codes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

// A round trip that begins after the host's decision: the page fetches from the server and
// hears back. A navigation that the decision had let go on was sent to the server before
// this fetch, and its document would replace the page that waits for the answer.
::testing::AssertionResult MarkerAnswered(TBrowserSession& session) {
    // The address is relative, so this works on a page of the test server. Its from=marker differs
    // from the from=link and from=redirect that the tests look for in the server's record, so the
    // marker is never taken for a vetoed request. An error or an empty result compares unequal to
    // true and fails the assertion.
    if (session.Eval("fetch('/landing?from=marker').then((r) => r.ok)") == json(true))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the page's marker fetch got no answer";
}

// Waits until every task posted to the UI thread so far has run, then for a reply of
// Chromium's, then for the UI thread again: what the runtime did for earlier events (client
// calls, protocol commands and their replies' work) is done by then.
void SettleRuntime() {
    auto& runtime = TRuntimeWorld::Get().Runtime();
    auto core = platform::cdp::CoreOf(runtime);
    // Must not run on the UI thread, which would then wait for a task that only it can run. The
    // ASSERT leaves just this lambda, so a stuck thread is reported and the steps below still run.
    auto drainUi = [&] {
        std::promise<void> ran;
        auto done = ran.get_future();
        runtime.PostTask([&] { ran.set_value(); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the UI thread is stuck";
    };
    drainUi();
    std::string error;
    // A query that changes nothing in the browser; what matters is that its reply comes after
    // those to earlier commands. The empty session id addresses the browser itself and not a page.
    core->Connection()->Call("Browser.getVersion", json::object(), "", 10000, &error);
    EXPECT_TRUE(error.empty()) << error;
    drainUi();
}

// Works on one copy of the event list, so events arriving meanwhile do not disturb the loop. Order
// is kept, which lets callers read back() as the latest decision for the main frame. A start index
// at or past the end gives an empty list.
std::vector<TEvent> Browses(TTestClient& client, size_t from) {
    std::vector<TEvent> out;
    auto events = client.Events();
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].Kind == "browse" && events[i].MainFrame) out.push_back(events[i]);
    return out;
}

TEST(Navigation, VetoedNavigationLeavesThePageInPlace) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    session.Eval("window.marker = 'still here'");
    BrowserPtr browser = session.Browser();
    // The browser handle is captured by value, so the callback does not depend on this function's
    // local variable.
    session.Client().Veto = [browser](const TBrowseRequest& request) {
        bool veto = request.Url.find("/landing") != std::string::npos;
        // Script sent while the decision is pending waits for it, then reaches the page
        // that stays.
        if (veto) browser->MainFrame()->ExecuteJavaScript("window.duringHold = window.marker;", "", 0);
        return veto;
    };
    size_t from = session.Client().EventCount();
    ASSERT_TRUE(session.Click("#link"));
    // The wait takes a browse event whose Code is 1, the mark of a vetoed decision. Starting at
    // the count taken before the click keeps the first load's events out.
    auto vetoed = session.Client().WaitFor(
        [](const TEvent& e) { return e.Kind == "browse" && e.Code == 1; }, 5000, from);
    ASSERT_TRUE(vetoed);
    // The same page, with its script state, stays; nothing else loaded.
    ASSERT_TRUE(MarkerAnswered(session));
    EXPECT_EQ(session.Eval("window.marker"), "still here");
    // The held script copies window.marker. Had it run in a new document, the marker would be
    // undefined there and duringHold with it, so this value proves which page received the script.
    EXPECT_TRUE(session.WaitForScript("window.duringHold === 'still here'", 3000));
    // The server's record is checked as well as the page: a request could have gone out even
    // though its document never replaced the page.
    for (const auto& hit : TRuntimeWorld::Get().Hits())
        EXPECT_EQ(hit.find("from=link"), std::string::npos) << "vetoed request reached the server: " << hit;
    // The frame goes on reporting the address of the document it shows, not the one that was
    // refused.
    EXPECT_EQ(session.Browser()->MainFrame()->Url(), server + "/page");
    for (auto& e : session.Client().Events())
        if (e.Kind == "loadEnd" && e.Url.find("/landing") != std::string::npos)
            ADD_FAILURE() << "vetoed page loaded";
    // Host scripts sent meanwhile still reach the page, and a later navigation works.
    session.Browser()->MainFrame()->ExecuteJavaScript("window.after = 1;", server + "/page", 0);
    EXPECT_TRUE(session.WaitForScript("window.after === 1"));
    // The veto matches any address with /landing in it, so it has to go before the load below can
    // succeed.
    session.Client().Veto = nullptr;
    EXPECT_TRUE(session.LoadAndWait(server + "/landing?from=load"));
}

TEST(Navigation, VetoedRedirectKeepsThePageThatStartedIt) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    session.Eval("window.marker = 'kept'");
    // Two decisions are made here. The one for /redirect has IsRedirect false and goes on, so the
    // server answers it; the one for /landing?from=redirect has IsRedirect true and is stopped.
    // The page must survive although its navigation had already reached the server.
    session.Client().Veto = [](const TBrowseRequest& request) { return request.IsRedirect; };
    size_t from = session.Client().EventCount();
    session.Eval("location.href = '/redirect'");
    auto vetoed = session.Client().WaitFor(
        [](const TEvent& e) { return e.Kind == "browse" && e.Code == 1; }, 5000, from);
    ASSERT_TRUE(vetoed);
    EXPECT_NE(vetoed->Url.find("from=redirect"), std::string::npos);
    ASSERT_TRUE(MarkerAnswered(session));
    EXPECT_EQ(session.Eval("window.marker"), "kept");
    EXPECT_EQ(session.Browser()->MainFrame()->Url(), server + "/page");
    // Looks for the redirect's target alone, because /redirect itself is expected in the record.
    // Path and query are parted by a space here, unlike in the event's address above.
    for (const auto& hit : TRuntimeWorld::Get().Hits())
        EXPECT_EQ(hit.find("/landing from=redirect"), std::string::npos) << "vetoed redirect reached the server: " << hit;
}

TEST(Navigation, HiddenBrowserRunsItsPageAndTimers) {
    TBrowserSession session("about:blank", false);
    TCreateBrowserParams params;
    params.Hidden = true;
    params.Bounds = {0, 0, 1024, 720};
    params.Url = TRuntimeWorld::Get().ServerOrigin() + "/page";
    // The test makes this browser itself, so the calls below name it by the id taken from its load
    // event instead of relying on the session's own browser.
    ASSERT_TRUE(session.Component().CreateBrowser(params));
    auto loaded = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "loadEnd" && e.MainFrame && e.Url.find("/page") != std::string::npos;
    }, 15000);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Code, 200);
    EXPECT_TRUE(session.Component().IsOwnBrowser(loaded->Browser));
    session.Eval("window.ticks = 0; setInterval(() => window.ticks++, 20); 0", loaded->Browser);
    // Ten ticks at 20 ms need about 200 ms, well within the 3 seconds. Were the page throttled
    // like a background tab, to about one timer run a second, it would reach some three ticks and
    // fail.
    EXPECT_TRUE(session.WaitForScript("window.ticks >= 10", 3000, loaded->Browser));
    // A script form submission proceeds as in any browser.
    session.Eval("document.getElementById('form').requestSubmit()", loaded->Browser);
    // No start index is needed, since no earlier load in this session had /post-target in its
    // address.
    EXPECT_TRUE(session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "loadEnd" && e.MainFrame && e.Url.find("/post-target") != std::string::npos;
    }, 8000));
    session.Component().CloseAllBrowsers();
    // Closing is reported by an event, so the test waits for it, and for this browser's id in
    // particular.
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) { return e.Kind == "closed" && e.Browser == loaded->Browser; }));
}

TEST(Navigation, FlagsForALinkClickAFormPostAndARedirect) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));

    struct TCase {
        const char* Name;
        std::function<void()> Act;
        std::string UrlPart;
        std::string Method;
        bool Gesture;
        bool Redirect;
        std::string Shown = {};  // text the loaded page shows, when checked
    };
    // Gesture follows from how the act is done: the click is sent as input and counts as one,
    // while submit() and location.href set from script do not.
    std::vector<TCase> cases = {
        {"link click", [&] { session.Click("#link"); }, "/landing?from=link", "GET", true, false, "link"},
        {"form post by script", [&] { session.Eval("document.getElementById('form').submit()"); },
         "/post-target", "POST", false, false, "field=posted"},
        {"302 after a script navigation", [&] { session.Eval("location.href = '/redirect'"); },
         "/landing?from=redirect", "GET", false, true, "redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case leaves the browser on another document, while the link and the form are on
        // /page, so every round starts by going back there.
        ASSERT_TRUE(session.LoadAndWait(server + "/page"));
        // Counted after the load, so that the decision for /page itself is not among those
        // examined below.
        size_t from = session.Client().EventCount();
        c.Act();
        auto end = session.Client().WaitFor(
            [&](const TEvent& e) {
                return e.Kind == "loadEnd" && e.MainFrame && e.Url.find(c.UrlPart) != std::string::npos;
            },
            8000, from);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->Code, 200);
        auto browses = Browses(session.Client(), from);
        ASSERT_FALSE(browses.empty());
        // The latest decision is the one that led to the loaded document. For the redirect the
        // list ends with /redirect and then /landing?from=redirect, so back() carries IsRedirect
        // true and the entry before it false.
        const auto& last = browses.back();
        EXPECT_NE(last.Browse.Url.find(c.UrlPart), std::string::npos) << last.Browse.Url;
        EXPECT_EQ(last.Browse.Method, c.Method);
        EXPECT_EQ(last.Browse.UserGesture, c.Gesture);
        EXPECT_EQ(last.Browse.IsRedirect, c.Redirect);
        EXPECT_EQ(session.Eval("document.querySelector('p')?.textContent ?? ''"), c.Shown);
        if (c.Redirect) {
            // Guards the index below: size() is unsigned, so with a single entry size() - 2 would
            // wrap round to a huge number.
            ASSERT_GE(browses.size(), 2u);
            EXPECT_NE(browses[browses.size() - 2].Browse.Url.find("/redirect"), std::string::npos);
            EXPECT_FALSE(browses[browses.size() - 2].Browse.IsRedirect);
        }
    }
}

TEST(Navigation, FramesReloadAndAddressChanges) {
    TBrowserSession session;
    // The form with the fragment is needed for the reload further down, which happens after the
    // hash was changed. Without it that request would fall through to nullopt.
    session.Client().Serve = [](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        // Navigation requests carry the address's fragment, as the page shows it.
        if (request.Url == kAppOrigin + "/outer" || request.Url == kAppOrigin + "/outer#detail/a/b")
            return HtmlResponse("<title>outer</title><iframe name=inner src='/inner'></iframe>");
        if (request.Url == kAppOrigin + "/inner") return HtmlResponse("<p>inner</p>");
        // An error status with a body is still a page that loads: it ends in loadEnd with Code 404
        // and not in loadError.
        if (request.Url == kAppOrigin + "/missing") {
            auto response = HtmlResponse("<title>missing</title>");
            response.Status = 404;
            response.StatusText = "Not Found";
            return response;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/outer"));
    // The sub-frame must have finished before the checks on IsLoading and the frame list. Its
    // document can be read from here because it shares the origin.
    ASSERT_TRUE(session.WaitForScript("frames.length === 1 && frames[0].document.readyState === 'complete'"));
    auto browser = session.Browser();
    EXPECT_FALSE(browser->IsLoading());
    auto frames = browser->Frames();
    // With exactly two frames, the one that is not main must be the inner frame.
    ASSERT_EQ(frames.size(), 2u);
    FramePtr inner;
    for (auto& frame : frames)
        if (!frame->IsMain()) inner = frame;
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->Url(), kAppOrigin + "/inner");
    EXPECT_TRUE(inner->IsValid());
    ASSERT_TRUE(browser->FrameByIdentifier(inner->Identifier()));
    EXPECT_EQ(browser->FrameByIdentifier(inner->Identifier())->Url(), kAppOrigin + "/inner");
    // An unknown identifier gives an empty handle.
    EXPECT_FALSE(browser->FrameByIdentifier("no-such-frame"));
    // The sub-frame's navigation was offered to OnBeforeBrowse as well.
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "browse" && !e.MainFrame && e.FrameId == inner->Identifier();
    }));
    // Script aimed at the sub-frame runs there.
    inner->ExecuteJavaScript("document.body.dataset.host = 'yes';", inner->Url(), 0);
    EXPECT_TRUE(session.WaitForScript("frames[0].document.body.dataset.host === 'yes'"));

    // A fragment change is an address change without a load.
    size_t from = session.Client().EventCount();
    session.Eval("location.hash = 'detail/a/b'");
    auto address = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "address" && e.MainFrame; }, 5000, from);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->Url, kAppOrigin + "/outer#detail/a/b");

    // Reload loads the same document again; a 404 served from memory ends with its status.
    from = session.Client().EventCount();
    // A mark on the window lives as long as its document. After the reload it reads as 'gone',
    // which tells a real reload from a mere load event.
    session.Eval("window.beforeReload = 1");
    browser->Reload();
    EXPECT_TRUE(session.Client().WaitFor([](const TEvent& e) { return e.Kind == "loadEnd" && e.MainFrame; }, 8000, from));
    EXPECT_EQ(session.Eval("window.beforeReload ?? 'gone'"), "gone");
    from = session.Client().EventCount();
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/missing"));
    // LoadAndWait has already seen this load end, so the event is in the list. The index taken
    // before the load lets this second wait find it and read the status.
    auto end = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "loadEnd" && e.MainFrame; }, 5000, from);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Code, 404);
    // The document that held the sub-frame is gone, and the handle kept from before reports that
    // when asked.
    EXPECT_FALSE(inner->IsValid());
}

// Finds a loopback port with nobody listening on it. The address is zeroed, so bind is asked for
// port 0 and the system picks a free one, which getsockname then reads back. The socket never
// listens and is closed, so a connection to that port is refused.
int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // The port is stored in network byte order. Port 40000 is the bytes 9C 40, which a
    // little-endian machine would read as 16540 without the conversion.
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

TEST(Navigation, NetworkErrorsCarryTheRuntimeCodes) {
    TBrowserSession session;
    struct TCase {
        std::string Url;
        int Code;
        std::string Text;
    };
    // The .invalid domain is reserved and never resolves, so the first case fails at the name
    // lookup. The second has an address but no listener and fails at the connection.
    std::vector<TCase> cases = {
        {"https://nowhere.invalid/", -105, "net::ERR_NAME_NOT_RESOLVED"},
        {"https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", -102, "net::ERR_CONNECTION_REFUSED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Url);
        size_t from = session.Client().EventCount();
        EXPECT_FALSE(session.LoadAndWait(c.Url));
        // The index keeps the second case from matching the first one's error.
        auto error = session.Client().WaitFor(
            [](const TEvent& e) { return e.Kind == "loadError" && e.MainFrame; }, 8000, from);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Code, c.Code);
        EXPECT_EQ(error->Text, c.Text);
        // The address reported is the one that was asked for, not that of an error page.
        EXPECT_EQ(error->Url, c.Url);
        EXPECT_TRUE(error->OnUiThread);
    }
}

// A renderer that crashes ends its browser: the pending call on it fails, OnBeforeClose
// follows, and the runtime goes on making browsers.
TEST(Navigation, CrashedPageEndsItsBrowserAndItsPendingCalls) {
    TBrowserSession session;
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    auto core = platform::cdp::CoreOf(TRuntimeWorld::Get().Runtime());
    BrowserId id = session.Id();
    std::string pendingError;
    json pending;
    // The pending call has a limit of 20 seconds, and the check below allows 10. Ending in time
    // thus shows that the crash ended the call, not its own timeout. Page.crash may use up its 5
    // seconds and still stay within the bound.
    auto started = std::chrono::steady_clock::now();
    // The call blocks its thread: the promise never settles, and awaitPromise holds back the reply
    // until it does. Its result and error are written on that thread and may be read only after
    // the join.
    std::thread waiter([&] {
        pending = core->CallOnBrowser(id, "Runtime.evaluate",
                                      {{"expression", "window.__pendingCall = true; new Promise(() => {})"},
                                       {"awaitPromise", true}},
                                      &pendingError, 20000);
    });
    // The page runs the call's script: the call is pending now.
    EXPECT_TRUE(session.WaitForScript("window.__pendingCall === true"));
    std::string crashError;
    // On a thread of its own as well, because a page that is crashing may not answer. How this
    // call ends is not checked.
    std::thread crasher([&] { core->CallOnBrowser(id, "Page.crash", json::object(), &crashError, 5000); });
    waiter.join();
    crasher.join();
    // A failed call gives a null result together with an error text.
    EXPECT_TRUE(pending.is_null());
    EXPECT_FALSE(pendingError.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) { return e.Kind == "closed" && e.Browser == id; }));
    EXPECT_FALSE(session.Browser()->IsValid());
    EXPECT_EQ(session.Component().BrowserCount(), 0);

    TBrowserSession next;
    ASSERT_TRUE(next.Browser());
    // The new browser gets an id of its own, so whatever still refers to the crashed one cannot
    // reach it by mistake.
    EXPECT_NE(next.Id(), id);
    EXPECT_TRUE(next.LoadAndWait(server + "/page"));
}

// Late events for a browser that has closed (Chromium may still be sending them) reach
// nobody: no client call, no resurrected browser, and the runtime goes on.
TEST(Navigation, EventsForAClosedBrowserAreDropped) {
    auto core = platform::cdp::CoreOf(TRuntimeWorld::Get().Runtime());
    std::string server = TRuntimeWorld::Get().ServerOrigin();
    TBrowserSession session;
    ASSERT_TRUE(session.LoadAndWait(server + "/page"));
    BrowserId id = session.Id();
    // Looked up while the browser is open, because the lookup finds nothing after the close. The
    // ids are copied out since the events below need them later.
    auto target = core->TargetById(id);
    ASSERT_TRUE(target);
    const std::string sessionId = target->SessionId, targetId = target->TargetId;
    session.Browser()->CloseBrowser();
    ASSERT_TRUE(session.Client().WaitFor([&](const TEvent& e) { return e.Kind == "closed" && e.Browser == id; }));
    // Counted after the closed event, so that the close itself is not taken for a late event.
    size_t from = session.Client().EventCount();

    // The target's id doubles as the frame id, as it does for a page's main frame in Chromium. The
    // events thus name the very browser that has closed.
    const json frame = {{"id", targetId}, {"loaderId", "L"}, {"url", server + "/late"}, {"securityOrigin", server},
                        {"mimeType", "text/html"}};
    // OnSession tells the page's events, which carry the closed session's id, from those of the
    // browser as a whole, which come with an empty one.
    struct TLate {
        const char* Method;
        json Params;
        bool OnSession;
    } late[] = {
        {"Page.frameNavigated", {{"frame", frame}}, true},
        {"Page.frameStoppedLoading", {{"frameId", targetId}}, true},
        {"Runtime.bindingCalled", {{"name", "__lvBinding"}, {"payload", R"(["Test.Native",["late"]])"}, {"executionContextId", 1}}, true},
        {"Network.loadingFailed", {{"requestId", "R1"}, {"errorText", "net::ERR_CONNECTION_RESET"}}, true},
        {"Fetch.requestPaused", {{"requestId", "F1"}, {"request", {{"url", server + "/late"}, {"method", "GET"}}},
                                 {"frameId", targetId}, {"resourceType", "Document"}}, true},
        {"Target.targetInfoChanged", {{"targetInfo", {{"targetId", targetId}, {"type", "page"}, {"title", "late"}, {"url", ""}}}}, false},
        {"Target.targetCrashed", {{"targetId", targetId}}, false},
        {"Target.targetDestroyed", {{"targetId", targetId}}, false},
        {"Browser.downloadWillBegin", {{"guid", "G1"}, {"frameId", targetId}, {"url", server + "/download"}, {"suggestedFilename", "late.bin"}}, false},
    };
    for (const auto& event : late) {
        SCOPED_TRACE(event.Method);
        // Handed straight to the core, in place of waiting for Chromium to send something at the
        // right moment.
        EXPECT_NO_THROW(core->OnCdpEvent(event.Method, event.Params, event.OnSession ? sessionId : std::string()));
    }
    // An event may leave work for the UI thread. Without this wait the checks below could pass
    // before a wrong client call had been made.
    SettleRuntime();
    auto events = session.Client().Events();
    for (size_t i = from; i < events.size(); ++i) ADD_FAILURE() << "late event reached the client: " << events[i].Kind;
    // Events such as Page.frameNavigated and Target.targetInfoChanged describe a live page, and
    // must not bring the target back into the core's books.
    EXPECT_FALSE(core->TargetById(id));
    EXPECT_FALSE(session.Browser()->IsValid());
    EXPECT_EQ(session.Component().BrowserCount(), 0);

    TBrowserSession next;
    ASSERT_TRUE(next.Browser());
    EXPECT_TRUE(next.LoadAndWait(server + "/page"));
}

}  // namespace
}  // namespace lorivan::tests
