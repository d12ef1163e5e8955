// Pages of an https origin served from memory, scripts and the hidden native function.
#include <filesystem>

#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

// Loads a page and its script through the Serve hook, has the page report on itself in a single
// script call, then compares that report and the client's recorded events with what the hook
// handed out.
TEST(ServedPages, PageFromMemoryHasAFullSecureOrigin) {
    TBrowserSession session;
    ASSERT_TRUE(session.Browser());
    session.Client().Serve = [](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        // The markup names no charset, so "ě" is read correctly only if the charset of the
        // response reaches Chromium.
        if (request.Url == kAppOrigin + "/ps/index.html")
            return HtmlResponse("<!doctype html><title>Served</title><p id=x>ahoj světe</p>"
                                "<script src='/ps/app.js'></script>");
        if (request.Url == kAppOrigin + "/ps/app.js") {
            TResourceResponse script;
            script.MimeType = "text/javascript";
            script.Charset = "utf-8";
            script.Body = "window.scriptRan = 'ano';";
            // Without no-store the later fetch of the same script could be answered from
            // Chromium's cache, and the count of three below would no longer hold.
            script.Headers = {{"X-Served-By", "memory"}, {"Cache-Control", "no-store"}};
            return script;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/ps/index.html"));
    EXPECT_EQ(session.Browser()->MainFrame()->Url(), kAppOrigin + "/ps/index.html");

    // The expression yields a promise, so Eval has to wait for it to settle before there is a
    // value. The digest is spread into a plain array because a Uint8Array would not become a JSON
    // array.
    json facts = session.Eval(R"JS((async () => {
        localStorage.setItem('k', 'v');
        const channel = new BroadcastChannel('lv');
        channel.close();
        const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
        return {
          origin: location.origin,
          secure: isSecureContext,
          stored: localStorage.getItem('k'),
          broadcast: typeof BroadcastChannel,
          digest: [...new Uint8Array(digest)].slice(0, 4),
          uuid: crypto.randomUUID().length,
          text: document.getElementById('x').textContent,
          script: window.scriptRan,
          charset: document.characterSet,
          language: navigator.language,
          served: await fetch('/ps/app.js').then(r => [r.status, r.headers.get('content-type'),
                                                        r.headers.get('x-served-by')]),
        };
    })())JS");
    ASSERT_TRUE(facts.is_object()) << facts.dump();
    EXPECT_EQ(facts["origin"], kAppOrigin);
    // Chromium offers crypto.subtle and randomUUID only in a secure context, so the digest and the
    // UUID depend on this too.
    EXPECT_EQ(facts["secure"], true);
    EXPECT_EQ(facts["stored"], "v");
    EXPECT_EQ(facts["broadcast"], "function");
    EXPECT_EQ(facts["digest"], json::array({0xba, 0x78, 0x16, 0xbf}));  // SHA-256("abc")
    EXPECT_EQ(facts["uuid"], 36);
    EXPECT_EQ(facts["text"], "ahoj světe");
    EXPECT_EQ(facts["script"], "ano");
    EXPECT_EQ(facts["charset"], "UTF-8");
    // The configured locale reaches the browser, and its profile lives in the cache folder.
    EXPECT_EQ(facts["language"], "cs");
    EXPECT_TRUE(std::filesystem::exists(TRuntimeWorld::Get().TempFolder() + "/local/LorivanCEF/Chromium/Default"));
    // The content type is put together from MimeType and Charset, which the hook sets as separate
    // fields.
    EXPECT_EQ(facts["served"], json::array({200, "text/javascript; charset=utf-8", "memory"}));

    // Both requests went through the resource handler on the I/O thread; the network was
    // never asked (the host name resolves nowhere).
    auto events = session.Client().Events();
    int served = 0;
    for (const auto& e : events) {
        if (e.Kind == "resource" && e.Code == 1) {
            ++served;
            EXPECT_TRUE(e.OnIoThread) << e.Url;
            EXPECT_NE(e.Request.Identifier, 0u);
        }
        if (e.Kind == "loadError") ADD_FAILURE() << "load error " << e.Code << " " << e.Url;
        if (e.Kind == "loadEnd" || e.Kind == "browse" || e.Kind == "address") {
            EXPECT_TRUE(e.OnUiThread) << e.Kind;
        }
    }
    // One for the page, one for app.js from the script tag and one for app.js from the fetch.
    EXPECT_EQ(served, 3);
    // The search starts at the first recorded event, so the load end that has already passed is
    // still found.
    auto end = session.Client().WaitFor(
        [](const TEvent& e) { return e.Kind == "loadEnd" && e.MainFrame && e.Url.find("/ps/index.html") != std::string::npos; });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Code, 200);
    // Waits instead of searching the copy in `events`, since the title may be reported after the
    // load end.
    EXPECT_TRUE(session.Client().WaitFor([](const TEvent& e) { return e.Kind == "title" && e.Text == "Served"; }));
}

TEST(ServedPages, ExecuteJavaScriptRunsInTheFrameAndPostedTasksRunOnTheUiThread) {
    TBrowserSession session;
    session.Client().Serve = [](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        // A prefix test: rfind from position 0 can match only at the start, so every path under
        // the origin gets the same page.
        if (request.Url.rfind(kAppOrigin + "/", 0) == 0) return HtmlResponse("<title>x</title>");
        return std::nullopt;
    };
    ASSERT_TRUE(session.LoadAndWait(kAppOrigin + "/run"));
    // The call hands back no result, so the script leaves 42 in a window property and the next
    // line polls for it.
    session.Browser()->MainFrame()->ExecuteJavaScript("window.fromHost = 6 * 7;", kAppOrigin + "/run", 0);
    EXPECT_TRUE(session.WaitForScript("window.fromHost === 42"));

    auto& runtime = TRuntimeWorld::Get().Runtime();
    std::mutex lock;
    std::condition_variable done;
    std::vector<std::pair<int, bool>> order;
    // The delayed task is posted first, so the order 1, 2 shows that the 150 ms delay counts and
    // not the order of posting.
    runtime.PostDelayedTask([&] { std::lock_guard l(lock); order.push_back({2, runtime.OnUiThread()}); done.notify_all(); }, 150);
    runtime.PostTask([&] { std::lock_guard l(lock); order.push_back({1, runtime.OnUiThread()}); done.notify_all(); });
    std::unique_lock l(lock);
    // The wait releases the lock so that the tasks can append. The condition also covers tasks
    // that finished before the wait began, and after a time-out the size check fails.
    done.wait_for(l, std::chrono::seconds(5), [&] { return order.size() == 2; });
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], std::make_pair(1, true));
    EXPECT_EQ(order[1], std::make_pair(2, true));
    EXPECT_FALSE(runtime.OnUiThread());
}

}  // namespace
}  // namespace lorivan::tests
