// The renderer hook's hidden native function: main frame only, user activation reported.
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

// Pages are matched by their exact address, and another address gets nullopt. The child comes from
// the same origin as its parent, which is what lets the tests reach into it through contentWindow.
std::optional<TResourceResponse> ServeApp(const TResourceRequest& request) {
    if (request.Url == kAppOrigin + "/main")
        return HtmlResponse(
            "<title>main</title><button id=press onclick=\"window.__lvTestNative('click')\" "
            "style='width:200px;height:80px'>press</button>"
            "<iframe id=child src='/child'></iframe>");
    // childSent takes the function's own return value. A missing function gives false, so the
    // test's check for true covers both that the function was there and that the call went through
    // from the page's side.
    if (request.Url == kAppOrigin + "/child")
        return HtmlResponse("<script>window.childSent = typeof window.__lvTestNative === 'function' "
                            "&& window.__lvTestNative('from-child');</script>");
    return std::nullopt;
}

std::vector<TEvent> Messages(TTestClient& client) {
    std::vector<TEvent> out;
    for (auto& e : client.Events())
        if (e.Kind == "message") out.push_back(e);
    return out;
}

TEST(NativeFunction, OnlyTheMainFrameReachesTheHostAndTheBindingStaysHidden) {
    TBrowserSession session;
    session.Client().Serve = ServeApp;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/main"));
    // Undefined means the child's script has not run yet. A value of false also ends this wait, so
    // the next check can tell a failed call from a slow frame.
    ASSERT_TRUE(session.WaitForScript("document.getElementById('child').contentWindow.childSent !== undefined"));
    // The child frame got the function too (every document does) and called it...
    EXPECT_EQ(session.Eval("document.getElementById('child').contentWindow.childSent"), true);

    // ...but only the main frame's call arrives.
    session.Eval("window.__lvTestNative('from-main')");
    auto message = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "message"; });
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->OnUiThread);
    EXPECT_TRUE(message->MainFrame);
    EXPECT_EQ(message->Message.Name, "Test.Native");
    // The hook sends the text, the activation as 0 or 1, and the document's address, in that
    // order. The count is asserted first because the checks below index into the list.
    ASSERT_EQ(message->Message.Args.size(), 3u);
    EXPECT_EQ(std::get<std::string>(message->Message.Args[0]), "from-main");
    EXPECT_EQ(std::get<std::string>(message->Message.Args[2]), kAppOrigin + "/main");
    // The child calls once more, then the main frame sends a marker: the marker arrives after
    // anything the child's calls would have brought.
    session.Eval("try { document.getElementById('child').contentWindow.__lvTestNative('from-child'); } catch {} "
                 "window.__lvTestNative('marker'); 0");
    // This wait must come before the loop below: looking for child messages without it could pass
    // merely because they were still on their way.
    EXPECT_TRUE(session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "message" && std::get<std::string>(e.Message.Args[0]) == "marker";
    }));
    for (auto& e : Messages(session.Client()))
        EXPECT_NE(std::get<std::string>(e.Message.Args[0]), "from-child");

    // No trace of the raw protocol binding is left for page scripts, in either frame.
    json leaked = session.Eval(R"JS(
        [window, document.getElementById('child').contentWindow].some(w =>
            Object.getOwnPropertyNames(w).some(n => n.startsWith('__lvBinding')) ||
            typeof w.__lvSend !== 'undefined'))JS");
    // getOwnPropertyNames lists non-enumerable properties too, so a binding merely hidden from
    // enumeration would still turn this true.
    EXPECT_EQ(leaked, false);
}

TEST(NativeFunction, ReportsUserActivationForAClickButNotForATimer) {
    TBrowserSession session;
    session.Client().Serve = ServeApp;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/main"));

    // The count taken here is the index of the next event, so the wait skips whatever the page
    // load recorded.
    size_t from = session.Client().EventCount();
    // The call runs from the timer, after Eval's script has ended and with no input to the page
    // before it. The trailing 0 is the script's result in place of the timer's id.
    session.Eval("setTimeout(() => window.__lvTestNative('timer'), 10); 0");
    auto timer = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "message"; }, 5000, from);
    ASSERT_TRUE(timer);
    EXPECT_EQ(std::get<std::string>(timer->Message.Args[0]), "timer");
    EXPECT_EQ(std::get<int64_t>(timer->Message.Args[1]), 0);

    // Counted afresh: with the old index the wait would find the timer's message again.
    from = session.Client().EventCount();
    // Activation needs real input. An element.click() from script would run the same onclick
    // handler but report 0.
    ASSERT_TRUE(session.Click("#press"));
    auto click = session.Client().WaitFor([](const TEvent& e) { return e.Kind == "message"; }, 5000, from);
    ASSERT_TRUE(click);
    EXPECT_EQ(std::get<std::string>(click->Message.Args[0]), "click");
    EXPECT_EQ(std::get<int64_t>(click->Message.Args[1]), 1);
}

TEST(NativeFunction, RefreshedHookReachesTheNextDocument) {
    // The hook belongs to the runtime that the tests share, not to this session, so a replacement
    // left in place would outlive the session.
    auto& runtime = TRuntimeWorld::Get().Runtime();
    TBrowserSession session;
    session.Client().Serve = ServeApp;
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/main"));
    EXPECT_EQ(session.Eval("typeof window.__lvSecondHook"), "undefined");
    runtime.SetRendererHook([](IRendererContext& context) {
        context.AddScript("window.__lvTestNative = (t) => __lvSend('Test.Native', [String(t), 0, location.href]);");
        // The browser's number is written into the script text, so the value read back shows that
        // the hook ran for this very browser.
        context.AddScript("window.__lvSecondHook = " + std::to_string(context.Browser()) + ";");
    });
    // The page already open keeps its old scripts. The new ones show up in the document loaded
    // next, hence the second load of the same address.
    runtime.RefreshRendererHook();
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/main"));
    EXPECT_EQ(session.Eval("window.__lvSecondHook"), session.Id());
    session.Eval("window.__lvTestNative('after refresh')");
    auto message = session.Client().WaitFor([](const TEvent& e) {
        return e.Kind == "message" && std::get<std::string>(e.Message.Args[0]) == "after refresh";
    });
    EXPECT_TRUE(message);
    // Back to the usual hook for the other tests.
    runtime.SetRendererHook([](IRendererContext& context) {
        context.AddScript(R"JS(window.__lvTestNative = (text) => __lvSend("Test.Native",
            [String(text), navigator.userActivation.isActive ? 1 : 0, location.href]);)JS");
    });
    runtime.RefreshRendererHook();
}

}  // namespace
}  // namespace lorivan::tests
