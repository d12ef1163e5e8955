// Site isolation: a frame of another site runs in a renderer of its own, and the runtime
// follows it through its own session: the frame is found, its navigations and requests are
// offered and served as the page's own, its observed requests are reported, scripts aimed
// at it run there, and neither the renderer hook nor the host binding ever reaches it.
#include <httplib.h>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

// Another site than kAppOrigin, served from memory as well (it resolves nowhere).
const std::string kForeignOrigin = "https://embedded.example";

// What a frame sees of the host: the hook's function, the bootstrap's names, the binding.
const char* kProbe = R"JS(({
    native: typeof window.__lvTestNative,
    send: typeof window.__lvSend,
    names: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__lv')),
  }))JS";

std::optional<TResourceResponse> ServeIsolated(const TResourceRequest& request) {
    if (request.Url == kAppOrigin + "/host")
        return HtmlResponse(
            "<title>host</title>"
            "<script>window.fromForeign = []; addEventListener('message', e => fromForeign.push(e.data));</script>"
            "<iframe id=near src='/near'></iframe>"
            "<iframe id=foreign src='" + kForeignOrigin + "/frame'></iframe>");
    if (request.Url == kAppOrigin + "/near") return HtmlResponse("<p>near</p>");
    if (request.Url == kForeignOrigin + "/frame")
        // Its script comes from memory too: served only when the frame's own requests are
        // intercepted. It tries the host's function in every way a page could.
        return HtmlResponse("<p>foreign</p><script src='/frame.js'></script>");
    if (request.Url == kForeignOrigin + "/frame.js") {
        auto response = HtmlResponse(std::string(
            "window.tried = typeof window.__lvTestNative === 'function' && window.__lvTestNative('from-foreign');\n"
            "parent.postMessage({loaded: true, probe: ") + kProbe + "}, '*');\n");
        response.MimeType = "text/javascript";
        return response;
    }
    return std::nullopt;
}

FramePtr FrameWithUrl(const BrowserPtr& browser, const std::string& url) {
    for (auto& frame : browser->Frames())
        if (frame->Url() == url) return frame;
    return nullptr;
}

json EvalInFrame(BrowserId browser, const FramePtr& frame, const std::string& expression) {
    auto core = platform::cdp::CoreOf(TRuntimeWorld::Get().Runtime());
    std::string error;
    json reply = core->CallOnFrame(browser, frame->Identifier(), "Runtime.evaluate",
                                   {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                                   &error);
    if (!error.empty() || reply.contains("exceptionDetails") || !reply.contains("result")) return json();
    return reply["result"].value("value", json());
}

TEST(Isolation, ForeignFrameRunsInItsOwnRendererAndIsFollowed) {
    auto core = platform::cdp::CoreOf(TRuntimeWorld::Get().Runtime());
    ASSERT_TRUE(core);
    TBrowserSession session;
    session.Client().Serve = ServeIsolated;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/host"));
    ASSERT_TRUE(session.WaitForScript("window.fromForeign.some(m => m.loaded)", 15000));
    auto browser = session.Browser();

    // Frame lookup covers the frame of the other renderer.
    ASSERT_EQ(browser->Frames().size(), 3u);
    auto foreign = FrameWithUrl(browser, kForeignOrigin + "/frame");
    auto near = FrameWithUrl(browser, kAppOrigin + "/near");
    ASSERT_TRUE(foreign && near);
    EXPECT_TRUE(foreign->IsValid());
    EXPECT_FALSE(foreign->IsMain());
    ASSERT_TRUE(browser->FrameByIdentifier(foreign->Identifier()));
    EXPECT_EQ(browser->FrameByIdentifier(foreign->Identifier())->Url(), kForeignOrigin + "/frame");

    // Its own renderer: Chromium lists it as a frame target of its own, the same site's
    // frame stays in the page's renderer.
    EXPECT_TRUE(core->IsOutOfProcessFrame(session.Id(), foreign->Identifier()));
    EXPECT_FALSE(core->IsOutOfProcessFrame(session.Id(), near->Identifier()));
    EXPECT_FALSE(core->IsOutOfProcessFrame(session.Id(), browser->MainFrame()->Identifier()));
    std::string error;
    json targets = core->Connection()->Call("Target.getTargets", json::object(), {}, 10000, &error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<std::string> frameTargets;
    for (const auto& info : targets.value("targetInfos", json::array()))
        if (info.value("type", "") == "iframe") frameTargets.push_back(info.value("targetId", ""));
    EXPECT_NE(std::find(frameTargets.begin(), frameTargets.end(), foreign->Identifier()), frameTargets.end());
    EXPECT_EQ(std::find(frameTargets.begin(), frameTargets.end(), near->Identifier()), frameTargets.end());

    // Its navigation was offered to OnBeforeBrowse, its end reported, its script served.
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "browse" && !e.MainFrame && e.FrameId == foreign->Identifier();
    }));
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "loadEnd" && e.FrameId == foreign->Identifier();
    }));
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "resource" && e.Url == kForeignOrigin + "/frame.js" && e.FrameId == foreign->Identifier();
    }));

    // Nothing of the host in the foreign frame; the main frame has its function and the
    // same site's frame is left to the hook's own rules, as before.
    json seen = session.Eval("window.fromForeign.find(m => m.loaded).probe");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["native"], "undefined");
    EXPECT_EQ(seen["send"], "undefined");
    EXPECT_EQ(seen["names"], json::array());
    EXPECT_EQ(EvalInFrame(session.Id(), foreign, "window.tried"), false);
    EXPECT_EQ(session.Eval("typeof window.__lvTestNative"), "function");

    // A script the host aims at the frame runs in that frame's renderer.
    foreign->ExecuteJavaScript("document.body.dataset.host = 'yes'; parent.postMessage('ran', '*');",
                               foreign->Url(), 0);
    EXPECT_TRUE(session.WaitForScript("window.fromForeign.includes('ran')"));
    EXPECT_EQ(EvalInFrame(session.Id(), foreign, "document.body.dataset.host"), "yes");

    // A pop-up the foreign frame opens is the host's decision like any other, made with
    // that frame.
    session.Client().RefusePopup = [](const TPopupRequest&, TPopupWindow&) { return true; };
    std::string openError;
    core->CallOnFrame(session.Id(), foreign->Identifier(), "Runtime.evaluate",
                      {{"expression", "window.open('" + kForeignOrigin + "/popup', '_blank', 'width=300,height=200'); 0"},
                       {"userGesture", true}},
                      &openError);
    auto popup = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "popup"; });
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->Url, kForeignOrigin + "/popup");
    EXPECT_EQ(popup->FrameId, foreign->Identifier());
    EXPECT_FALSE(popup->MainFrame);
    EXPECT_EQ(popup->Code, 1);

    // Only the main frame's messages ever arrive.
    session.Eval("window.__lvTestNative('from-main')");
    ASSERT_TRUE(session.Client().WaitFor([](const TEvent& e) { return e.Kind == "message"; }));
    for (auto& e : session.Client().Events())
        if (e.Kind == "message") {
            EXPECT_TRUE(e.MainFrame);
            EXPECT_EQ(std::get<std::string>(e.Message.Args[0]), "from-main");
        }

    // The frame's renderer dying takes neither the page nor the browser with it.
    size_t from = session.Client().EventCount();
    core->CallOnFrame(session.Id(), foreign->Identifier(), "Page.crash", json::object(), &error, 3000);
    EXPECT_EQ(session.Eval("window.afterCrash = 1; document.getElementById('foreign') !== null"), true);
    EXPECT_EQ(session.Eval("window.afterCrash"), 1);
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/near"));
    EXPECT_TRUE(browser->IsValid());
    auto events = session.Client().Events();
    for (size_t i = from; i < events.size(); ++i) EXPECT_NE(events[i].Kind, "closed");
}

// A frame of another site that navigates: to the page's own site (back into the page's
// renderer) and to another site again; the frame stays found, with its current address.
TEST(Isolation, FrameMovingBetweenRenderersStaysFound) {
    auto core = platform::cdp::CoreOf(TRuntimeWorld::Get().Runtime());
    TBrowserSession session;
    session.Client().Serve = ServeIsolated;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/host"));
    ASSERT_TRUE(session.WaitForScript("window.fromForeign.some(m => m.loaded)", 15000));
    auto browser = session.Browser();
    auto foreign = FrameWithUrl(browser, kForeignOrigin + "/frame");
    ASSERT_TRUE(foreign);
    const std::string id = foreign->Identifier();

    session.Eval("document.getElementById('foreign').src = '/near'; 0");
    ASSERT_TRUE(session.WaitForScript(
        "(() => { try { return frames[1].location.pathname === '/near' && frames[1].document.readyState === 'complete'; }"
        " catch (e) { return false; } })()"));
    auto back = browser->FrameByIdentifier(id);
    ASSERT_TRUE(back);
    EXPECT_TRUE(session.Client().WaitFor([&] (const TEvent&) { return back->Url() == kAppOrigin + "/near"; }));
    EXPECT_EQ(back->Url(), kAppOrigin + "/near");
    EXPECT_FALSE(core->IsOutOfProcessFrame(session.Id(), id));
    back->ExecuteJavaScript("document.body.dataset.host = 'again';", back->Url(), 0);
    EXPECT_TRUE(session.WaitForScript("frames[1].document.body.dataset.host === 'again'"));

    size_t from = session.Client().EventCount();
    session.Eval("document.getElementById('foreign').src = '" + kForeignOrigin + "/frame'; 0");
    ASSERT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "loadEnd" && e.FrameId == id;
    }, 10000, from));
    EXPECT_TRUE(core->IsOutOfProcessFrame(session.Id(), id));
    auto again = browser->FrameByIdentifier(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Url(), kForeignOrigin + "/frame");
    EXPECT_EQ(browser->Frames().size(), 3u);

    // Removing the frame removes it from the lookup.
    session.Eval("document.getElementById('foreign').remove(); 0");
    EXPECT_TRUE(session.Client().WaitFor([&](const TEvent&) { return !again->IsValid(); }, 10000) ||
                !again->IsValid());
    EXPECT_FALSE(browser->FrameByIdentifier(id));
}

// The frame of another site talks to the account's server: its requests are observed
// without pausing, and the ones the host serves are intercepted in its own session.
TEST(Isolation, ForeignFrameRequestsAreObservedAndIntercepted) {
    auto& runtime = TRuntimeWorld::Get().Runtime();
    auto core = platform::cdp::CoreOf(runtime);
    // The test server by its address: another site than the page's.
    const std::string server = "https://127.0.0.1:" + std::to_string(TRuntimeWorld::Get().ServerPort());
    runtime.SetObservedUrlPatterns({server + "/*"});
    runtime.SetInterceptedUrlPatterns({server + "/served/*"});
    struct TRestore {
        IBrowserRuntime& Runtime;
        ~TRestore() {
            Runtime.SetObservedUrlPatterns({});
            Runtime.SetInterceptedUrlPatterns({"*"});
        }
    } restore{runtime};
    TBrowserSession session;
    session.Client().Serve = [&](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        if (request.Url.find("/served/") == std::string::npos) return std::nullopt;
        TResourceResponse answer;
        answer.MimeType = "text/plain";
        answer.Body = "from the host";
        return answer;
    };
    // The page by the server's name, the frame by its address: two sites on one server.
    ASSERT_TRUE(session.LoadAndWait(TRuntimeWorld::Get().ServerOrigin() + "/page"));
    size_t start = session.Client().EventCount();
    session.Eval("const f = document.createElement('iframe'); f.src = " + json(server + "/page").dump() +
                 "; document.body.append(f); 0");
    auto browser = session.Browser();
    FramePtr foreign;
    ASSERT_TRUE(session.Client().WaitFor([&](const TEvent& e) {
        if (e.Kind != "loadEnd" || e.MainFrame) return false;
        foreign = browser->FrameByIdentifier(e.FrameId);
        return foreign != nullptr;
    }, 15000, start));
    ASSERT_TRUE(core->IsOutOfProcessFrame(session.Id(), foreign->Identifier()));
    const int echoPauses = core->PauseCount(server + "/echo");
    size_t from = session.Client().EventCount();
    json result = EvalInFrame(session.Id(), foreign, R"JS((async () => {
        const echo = await (await fetch('/echo', {method: 'POST', body: 'ping'})).text();
        const served = await (await fetch('/served/file.txt')).text();
        return {echo, served};
    })())JS");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["echo"], "ping");
    EXPECT_EQ(result["served"], "from the host");
    auto complete = session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "complete" && e.Url == server + "/echo";
    }, 10000, from);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->FrameId, foreign->Identifier());
    EXPECT_EQ(complete->Status, TUrlRequestStatus::usSuccess);
    EXPECT_EQ(complete->Bytes, 4);
    EXPECT_EQ(core->PauseCount(server + "/echo"), echoPauses);
    auto served = session.Client().WaitFor([&](const TEvent& e) {
        return e.Kind == "complete" && e.Url == server + "/served/file.txt";
    }, 10000, from);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->FrameId, foreign->Identifier());
}

}  // namespace
}  // namespace lorivan::tests
