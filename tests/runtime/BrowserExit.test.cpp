// A Chromium that vanishes ends every pending call and every browser; the host goes on.
#include <filesystem>

#include <signal.h>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/RuntimeFixture.h"

namespace lorivan::tests {
namespace {

TEST(BrowserExit, VanishedChromiumFailsPendingCallsAndClosesBrowsers) {
    std::string temp = (std::filesystem::temp_directory_path() / "lorivan-exit-XXXXXX").string();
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

    // A call that never finishes on its own is pending when the browser dies.
    std::string error;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(-core->BrowserPid(), SIGKILL);
    });
    auto before = std::chrono::steady_clock::now();
    json result = core->CallOnBrowser(loaded->Browser, "Runtime.evaluate",
                                      {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}},
                                      &error, 20000);
    killer.join();
    EXPECT_TRUE(result.is_null());
    EXPECT_FALSE(error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

    EXPECT_TRUE(client.WaitFor([&](const TEvent& e) { return e.Kind == "closed" && e.Browser == loaded->Browser; }));
    EXPECT_FALSE(runtime->IsReady());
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
    for (int i = 0; i < 200 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ran.load());
    component.reset();
    runtime->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
}

}  // namespace
}  // namespace lorivan::tests
