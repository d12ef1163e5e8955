// Round trip of a native function call (page -> host -> page) against a bare protocol
// evaluate, and Chromium's start to its first served page. Prints ratios of one run.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "tests/runtime/RuntimeFixture.h"

using namespace lorivan::platform;
using namespace lorivan::tests;
using Clock = std::chrono::steady_clock;

namespace {

// Answers every "Test.Native" message by calling back into the page.
class TEchoClient : public TTestClient {
public:
    using TTestClient::TTestClient;
    // Returns false for other message names to report them as not handled. The script tests
    // __benchReply first, so a message sent while no round is waiting does nothing in the page.
    bool OnProcessMessageReceived(const BrowserPtr&, const FramePtr& frame,
                                  const TProcessMessage& message) override {
        if (message.Name != "Test.Native") return false;
        frame->ExecuteJavaScript("window.__benchReply && window.__benchReply();", frame->Url(), 0);
        return true;
    }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
    const int rounds = 300;
    // mkdtemp replaces the X characters in place, which is why the string is mutable; from then on
    // temp holds the real folder name.
    std::string temp = (std::filesystem::temp_directory_path() / "lorivan-bench-XXXXXX").string();
    if (!::mkdtemp(temp.data())) return 1;
    ::setenv("HOME", temp.c_str(), 1);

    // Start to first served page.
    auto started = Clock::now();
    // The clock is already running, so creating the runtime and installing the hook count towards
    // the start time.
    cdp::TCdpRuntimeOptions options;
    auto runtime = cdp::CreateCdpRuntime(options);
    // Installed before Start so that the function exists by the time the first page runs. The
    // native benchmark below calls it by this name, and it turns its argument into a string.
    runtime->SetRendererHook([](IRendererContext& context) {
        context.AddScript("window.__lvTestNative = (t) => __lvSend('Test.Native', [String(t)]);");
    });
    TRuntimeSettings settings;
    // The profile lies in the folder just made, so each run starts Chromium without a cache from
    // an earlier one.
    settings.CacheFolder = temp + "/profile";
    if (!runtime->Start(settings)) {
        std::fprintf(stderr, "Chromium did not start\n");
        return 1;
    }
    auto ready = Clock::now();
    TEchoClient client(*runtime);
    // Serves just the one benchmark page from memory and returns nullopt for other addresses, so
    // no web server takes part in the measured load.
    client.Serve = [](const TResourceRequest& request) -> std::optional<TResourceResponse> {
        if (request.Url == kAppOrigin + "/bench") return HtmlResponse("<title>bench</title>");
        return std::nullopt;
    };
    auto component = runtime->CreateComponent(client);
    TCreateBrowserParams params;
    params.Url = kAppOrigin + "/bench";
    component->CreateBrowser(params);
    // Only the end of the main frame's load counts. If it does not come within 20000 the result is
    // empty and the run ends with an error.
    auto loaded = client.WaitFor([](const TEvent& e) { return e.Kind == "loadEnd" && e.MainFrame; }, 20000);
    if (!loaded) {
        std::fprintf(stderr, "first page did not load\n");
        return 1;
    }
    auto firstPage = Clock::now();
    BrowserId id = loaded->Browser;
    auto core = cdp::CoreOf(*runtime);
    std::string error;

    // Baseline: a bare evaluate round trip from the host.
    auto evalStart = Clock::now();
    // Strictly one call after another with a constant expression, so nearly all of the time is the
    // protocol's own. The result is a mean over 300 calls.
    for (int i = 0; i < rounds; ++i)
        core->CallOnBrowser(id, "Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}}, &error);
    double evalMs = Ms(Clock::now() - evalStart) / rounds;

    // Native function: the page calls, the host answers by running script in the page.
    json reply = core->CallOnBrowser(
        id, "Runtime.evaluate",
        {{"expression", "(async () => { const t0 = performance.now();"
                        " for (let i = 0; i < " + std::to_string(rounds) + "; i++)"
                        "   await new Promise(r => { window.__benchReply = r; window.__lvTestNative(i); });"
                        " return (performance.now() - t0) / " + std::to_string(rounds) + "; })()"},
         {"awaitPromise", true},
         {"returnByValue", true}},
        &error, 60000);
    // The page times its own loop, so the evaluate call that carries it is not in the figure. Each
    // round stores a new resolve function and waits for it before the next starts, and
    // awaitPromise holds the reply back until the mean is known. A reply without a result becomes
    // 0.0.
    double nativeMs = reply.contains("result") ? reply["result"].value("value", 0.0) : 0.0;

    std::printf("runtime benchmark (%d rounds each)\n", rounds);
    std::printf("  bare Runtime.evaluate round trip      %8.3f ms\n", evalMs);
    std::printf("  native function round trip            %8.3f ms\n", nativeMs);
    // A baseline of 0 prints 0.00 here instead of dividing by it.
    std::printf("  ratio native / evaluate               %8.2f\n", evalMs > 0 ? nativeMs / evalMs : 0.0);
    std::printf("  Chromium start to ready               %8.1f ms\n", Ms(ready - started));
    std::printf("  ready to first served page            %8.1f ms\n", Ms(firstPage - ready));
    std::printf("  start to first served page            %8.1f ms\n", Ms(firstPage - started));
    std::printf("  ratio first page / evaluate round trip %7.0f\n",
                evalMs > 0 ? Ms(firstPage - started) / evalMs : 0.0);
    // Browsers, component and runtime go down in this order before the folder is deleted, because
    // Chromium keeps files of its profile open while it runs.
    component->CloseAllBrowsers();
    component.reset();
    runtime->Shutdown();
    std::error_code ec;
    // The error_code overload does not throw, so a leftover file does not turn a finished run into
    // a failed one.
    std::filesystem::remove_all(temp, ec);
    return 0;
}
