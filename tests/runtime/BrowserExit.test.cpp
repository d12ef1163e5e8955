// A Chromium that vanishes ends every pending call and every browser; the host goes on.
#include <atomic>
#include <filesystem>

#include <signal.h>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

// Starts a Chromium with a profile of its own, loads a page served from memory and kills the
// browser's process group while a script call is waiting for its reply. The test thread blocks in
// that call while a second thread probes the page and then kills; the page's __pendingCall flag
// tells the second thread when to strike. What follows checks what is left: the failed call, the
// closed event, the handles still held, the task queue and the shutdown.
TEST(BrowserExit, VanishedChromiumFailsPendingCallsAndClosesBrowsers) {
    std::string temp = (std::filesystem::temp_directory_path() / "lorivan-exit-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own buffer; from here on temp
    // names the created folder.
    ASSERT_TRUE(::mkdtemp(temp.data()));
    platform::cdp::TCdpRuntimeOptions options;
    auto runtime = platform::cdp::CreateCdpRuntime(options);
    TRuntimeSettings settings;
    settings.CacheFolder = temp + "/profile";
    ASSERT_TRUE(runtime->Start(settings));
    TTestClient client(*runtime);
    client.Serve = [](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        if (request.Url == kAppOrigin + "/p") return HtmlResponse("<title>p</title>");
        return std::nullopt;
    };
    auto component = runtime->CreateComponent(client);
    TCreateBrowserParams params;
    params.Url = kAppOrigin + "/p";
    ASSERT_TRUE(component->CreateBrowser(params));
    auto loaded = client.WaitFor([](const TEvent& e) { return e.Kind == "loadEnd" && e.MainFrame; }, 15000);
    ASSERT_TRUE(loaded);
    auto core = platform::cdp::CoreOf(*runtime);

    // A call that never finishes on its own is pending when the browser dies: the page
    // marks that it runs the call's script, and only then is Chromium killed.
    std::string error;
    std::atomic<bool> pendingSeen{false};
    std::thread killer([&] {
        // After 10 seconds the kill comes anyway, so a script that never ran shows up as
        // pendingSeen being false.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pendingSeen && std::chrono::steady_clock::now() < until) {
            std::string probeError;
            const json probe = core->CallOnBrowser(loaded->Browser, "Runtime.evaluate",
                                                   {{"expression", "window.__pendingCall === true"}, {"returnByValue", true}},
                                                   &probeError, 2000);
            // Until the flag is set the expression yields false, and a probe without a result
            // counts as not seen, so both lead to another try.
            pendingSeen = probe.contains("result") && probe["result"].value("value", json()) == json(true);
            if (!pendingSeen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(-core->BrowserPid(), SIGKILL);
    });
    auto before = std::chrono::steady_clock::now();
    // The script sets the flag first and then yields a promise that never settles; awaitPromise
    // holds the reply back, so only the kill or the 20 second limit can end the call.
    json result = core->CallOnBrowser(loaded->Browser, "Runtime.evaluate",
                                      {{"expression", "window.__pendingCall = true; new Promise(() => {})"}, {"awaitPromise", true}},
                                      &error, 20000);
    killer.join();
    EXPECT_TRUE(pendingSeen.load()) << "the call's script never ran in the page";
    EXPECT_TRUE(result.is_null());
    EXPECT_FALSE(error.empty());
    // The bound lies below the call's own 20 seconds, so a call that merely timed out would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

    EXPECT_TRUE(client.WaitFor([&](const TEvent& e) { return e.Kind == "closed" && e.Browser == loaded->Browser; }));
    EXPECT_FALSE(runtime->IsReady());
    // The same params created a browser above, so the refusal comes from the dead Chromium.
    EXPECT_FALSE(component->CreateBrowser(params));
    EXPECT_EQ(component->BrowserCount(), 0);
    auto browser = client.Browser(loaded->Browser);
    ASSERT_TRUE(browser);
    EXPECT_FALSE(browser->IsValid());
    browser->LoadUrl(kAppOrigin + "/p");  // harmless on a dead browser
    browser->MainFrame()->ExecuteJavaScript("1", "", 0);

    // Posted tasks still run; shutting down is quick.
    std::atomic<bool> ran{false};
    runtime->PostTask([&] { ran = true; });
    // Waits at most 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ran.load());
    component.reset();
    runtime->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
}

}  // namespace
}  // namespace lorivan::tests
