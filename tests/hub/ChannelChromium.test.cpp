// The page channel in real headless Chromium: the channel script installed by the
// renderer hook, the hub in the host, the real store client and the scripted store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "offline/OfflineChannel.h"
#include "offline/OfflineHub.h"
#include "offline/StoreContract.h"
#include "offline/StoreThread.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/OpenSslCrypto.h"
#include "platform/linux/PipeProcess.h"
#include "tests/hub/HubChromiumKit.h"

namespace lorivan::hubtest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace lorivan::platform;

// Served from memory; the name resolves nowhere, so nothing here touches the network.
const std::string kOrigin = "https://posta.lorivan.test";
const std::string kShellUrl = kOrigin + "/ps/posta-offline/index.html";
const std::string kScope(64, 'c');
// A page of another site, embedded in the shell page by a test.
const std::string kForeignUrl = "https://elsewhere.example/frame";

const char* kShellPage = R"HTML(<!doctype html><meta charset=utf-8><title>shell</title>
<script>
  window.got = [];
  window.storage = [];
  window.syncs = [];
  window.Vantorelle = { offline: { sync: (o) => { window.syncs.push(o.reason); } } };
  addEventListener("lorivan-storage", (e) => window.storage.push(e.detail));
  const channel = window.VantorelleLorivanOffline;
  window.VantorelleLorivanOffline;  // a second read binds nothing more
  channel.onmessage = (e) => window.got.push(e.data);
</script>)HTML";

using hubkit::TTappedStore;

// The hub's browser client, serving the test's own shell page from memory.
class TChannelClient final : public hubkit::THubBrowserClient {
public:
    using THubBrowserClient::THubBrowserClient;
    std::optional<TResourceResponse> OnGetResourceHandler(const BrowserPtr&, const FramePtr&,
                                                          const TResourceRequest& request) override {
        if (request.Url != kShellUrl && request.Url != kForeignUrl) return std::nullopt;
        TResourceResponse response;
        response.MimeType = "text/html";
        response.Charset = "utf-8";
        response.Body = request.Url == kShellUrl ? kShellPage : "<!doctype html><p>elsewhere</p>";
        return response;
    }
};

class ChannelInChromium : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-hubcdp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        Temp = pattern;
        ::setenv("XDG_CONFIG_HOME", (Temp + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Temp + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (Temp + "/cache").c_str(), 1);
        ::setenv("LOCALAPPDATA", (Temp + "/local").c_str(), 1);
        ::setenv("HOME", Temp.c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(Temp, ignored);
    }

    void SetUp() override {
        cdp::TCdpRuntimeOptions options;
        options.Headless = true;
        options.HostResolverRules = "MAP * ~NOTFOUND";
        options.LogFile = Temp + "/chromium.log";
        Runtime = cdp::CreateCdpRuntime(options);
        Runtime->SetRendererHook(
            [](IRendererContext& context) { offline::InstallOfflineChannel(context, kOrigin); });
        TRuntimeSettings settings;
        settings.CacheFolder = Temp + "/local/LorivanCEF/Chromium";
        ASSERT_TRUE(Runtime->Start(settings)) << "Chromium did not start";

        const char* bin = std::getenv("LORIVAN_BIN_DIR");
        const std::string store = std::string(bin ? bin : ".") + "/ScriptedStore";
        offline::THubPlatform platform;
        platform.Runtime = Runtime.get();
        platform.System = &System;
        platform.Crypto = &Crypto;
        platform.Processes = &Launcher;
        platform.CreateStoreClient = [this, store] {
            auto tapped = std::make_unique<TTappedStore>(Launcher, store);
            Store = tapped.get();
            return tapped;
        };
        Hub = std::make_unique<offline::TOfflineHub>(
            std::move(platform), [this](BrowserId id, const std::string& action) {
                std::lock_guard lock(ActionLock);
                Actions.push_back(std::to_string(id) + ":" + action);
            });
        Hub->ApplyAccount({kOrigin, kScope});

        Client = std::make_unique<TChannelClient>(*Hub);
        Component = Runtime->CreateComponent(*Client);
        TCreateBrowserParams params;
        params.Bounds = {0, 0, 800, 600};
        params.Url = kShellUrl;
        ASSERT_TRUE(Component->CreateBrowser(params));
        Browser = Client->WaitForBrowser();
        ASSERT_NE(Browser, nullptr);
        ASSERT_TRUE(Client->WaitForLoads(1));
    }

    void TearDown() override {
        if (Component) {
            Component->CloseAllBrowsers();
            for (int i = 0; i < 50 && Component->BrowserCount() > 0; ++i)
                std::this_thread::sleep_for(100ms);
            Component.reset();
        }
        Hub.reset();
        if (Runtime) Runtime->Shutdown();
    }

    json Eval(const std::string& expression) {
        std::string error;
        json reply = cdp::CoreOf(*Runtime)->CallOnBrowser(
            Browser->Identifier(), "Runtime.evaluate",
            {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, &error);
        if (!error.empty() || reply.contains("exceptionDetails") || !reply.contains("result"))
            return json();
        return reply["result"].value("value", json());
    }
    bool WaitForScript(const std::string& condition, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Eval("!!(" + condition + ")") == true) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string BoundToken() {
        std::lock_guard lock(Hub->HubLock());
        const offline::TOfflineDocument* doc = Hub->Document(Browser->Identifier());
        return doc ? doc->Token : std::string();
    }
    std::string WaitForToken(const std::string& other = {}) {
        for (int i = 0; i < 200; ++i) {
            const std::string token = BoundToken();
            if (!token.empty() && token != other) return token;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }
    std::vector<std::string> PacketsOf(const std::string& command) {
        std::vector<std::string> out;
        for (const auto& p : Store->Packets())
            if (p.rfind(command + "|", 0) == 0) out.push_back(p);
        return out;
    }

    static inline std::string Temp;
    std::unique_ptr<IBrowserRuntime> Runtime;
    linux_::TLinuxSystem System;
    linux_::TOpenSslCrypto Crypto;
    linux_::TPosixProcessLauncher Launcher;
    TTappedStore* Store = nullptr;
    std::mutex ActionLock;
    std::vector<std::string> Actions;
    std::unique_ptr<offline::TOfflineHub> Hub;
    std::unique_ptr<TChannelClient> Client;
    std::unique_ptr<IBrowserComponent> Component;
    BrowserPtr Browser;
};

TEST_F(ChannelInChromium, BindsARequestTravelsToTheStoreAndTheReplyComesBack) {
    const std::string token = WaitForToken();
    ASSERT_TRUE(std::regex_match(token, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
        << token;
    EXPECT_EQ(Eval("typeof window.VantorelleLorivanOffline.postMessage"), "function");
    EXPECT_EQ(Eval("Object.keys(window).some((n) => n.startsWith('__lv'))"), false);

    // The document's named event exists and is not signalled.
    sem_t* event = sem_open(linux_::SemaphoreName(offline::DocumentEventName(token)).c_str(), 0);
    ASSERT_NE(event, SEM_FAILED);
    int value = -1;
    sem_getvalue(event, &value);
    EXPECT_EQ(value, 0);

    Eval(R"(window.VantorelleLorivanOffline.postMessage('{"v":1,"id":"q1","method":"listFolders","args":{}}'))");
    ASSERT_TRUE(WaitForScript("window.got.length === 1"));
    const std::string reply = Eval("window.got[0]").get<std::string>();
    EXPECT_NE(reply.find("RPC|" + token + "|0|shell|" + kScope + "|" + kOrigin +
                         R"(|{"v":1,"id":"q1","method":"listFolders","args":{}})"),
              std::string::npos)
        << reply;
    EXPECT_EQ(Eval("(() => { try { window.VantorelleLorivanOffline.postMessage(5); } catch (e) { return e.message; } })()"),
              "unsupported");

    // Reload: a new token binds and the old document is closed and signalled.
    Browser->Reload();
    const std::string next = WaitForToken(token);
    ASSERT_FALSE(next.empty());
    EXPECT_NE(next, token);
    const auto closes = PacketsOf("CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], "CLOSE|" + token + "|0|shell|" + kScope + "|" + kOrigin + "|");
    sem_getvalue(event, &value);
    EXPECT_EQ(value, 1);
    sem_close(event);
    EXPECT_EQ(sem_open(linux_::SemaphoreName(offline::DocumentEventName(token)).c_str(), 0), SEM_FAILED)
        << "the old document's event is gone";
    ASSERT_TRUE(WaitForScript("window.VantorelleLorivanOffline && window.got.length === 0"));
}

TEST_F(ChannelInChromium, DiskReplyPausesTheChannelAndTheProbeResumesIt) {
    ASSERT_FALSE(WaitForToken().empty());
    Eval(R"(window.VantorelleLorivanOffline.postMessage('cue:reply:disk|{"v":1,"id":"d1","ok":false,"code":"location"}'))");
    ASSERT_TRUE(WaitForScript("window.got.length === 1"));
    EXPECT_EQ(Eval("window.got[0]"), R"({"v":1,"id":"d1","ok":false,"code":"location"})");
    EXPECT_EQ(Eval("window.VantorelleLorivanOffline.storagePaused"), true);
    EXPECT_EQ(Eval("window.storage"), json::parse("[true]"));

    // The probe follows after 2000 ms; the scripted store answers it, and the channel resumes.
    ASSERT_TRUE(WaitForScript("window.storage.length === 2", 8s));
    EXPECT_EQ(Eval("window.storage"), json::parse("[true,false]"));
    EXPECT_EQ(Eval("window.VantorelleLorivanOffline.storagePaused"), false);
    EXPECT_EQ(Eval("window.syncs"), json::parse(R"(["reconnect"])"));
    EXPECT_EQ(Eval("window.got.length"), 1) << "the probe's answer is not passed to the page";
    const auto probes = PacketsOf("RPC");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_NE(probes[1].find(R"("method":"capabilities","args":{})"), std::string::npos);
}

TEST_F(ChannelInChromium, StoreFailureReachesTheMainWindowNotThePage) {
    ASSERT_FALSE(WaitForToken().empty());
    Eval(R"(window.VantorelleLorivanOffline.postMessage('cue:zero'))");
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(ActionLock);
            if (!Actions.empty()) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(ActionLock);
    EXPECT_EQ(Actions, (std::vector<std::string>{std::to_string(Browser->Identifier()) + ":lock"}));
    EXPECT_EQ(Eval("window.got.length"), 0);
}

// Many calls at once: every answer comes back, in the order the calls were made, also when
// the page's handler throws for one of them (answers that are ready together travel in one
// script).
TEST_F(ChannelInChromium, ManyCallsAtOnceAllComeBackInOrder) {
    ASSERT_FALSE(WaitForToken().empty());
    const json posted = Eval(R"((() => {
      const channel = window.VantorelleLorivanOffline;
      const keep = channel.onmessage;
      channel.onmessage = (event) => {
        keep.call(channel, event);
        if (event.data.includes('"id":"m7"')) throw new Error("handler fault");
      };
      for (let i = 0; i < 60; i++)
        channel.postMessage(JSON.stringify({ v: 1, id: "m" + i, method: "listFolders", args: {} }));
      return true;
    })())");
    ASSERT_EQ(posted, true);
    ASSERT_TRUE(WaitForScript("window.got.length === 60", 20s)) << Eval("window.got.length").dump();
    EXPECT_EQ(Eval("window.got.every((text, i) => text.includes('\"id\":\"m' + i + '\"'))"), true);
}

// A frame of another site inside the shell page runs in a renderer of its own and gets no
// channel; the page keeps its binding and its requests still travel.
TEST_F(ChannelInChromium, AFrameOfAnotherSiteHasNoChannelAndThePageKeepsItsOwn) {
    const std::string token = WaitForToken();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(Eval("new Promise((resolve) => { const f = document.createElement('iframe');"
                   " f.onload = () => resolve(true); f.src = " + json(kForeignUrl).dump() + ";"
                   " document.body.append(f); })"),
              true);
    auto core = cdp::CoreOf(*Runtime);
    FramePtr foreign;
    for (auto& frame : Browser->Frames())
        if (frame->Url() == kForeignUrl) foreign = frame;
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(core->IsOutOfProcessFrame(Browser->Identifier(), foreign->Identifier()));
    std::string error;
    json reply = core->CallOnFrame(
        Browser->Identifier(), foreign->Identifier(), "Runtime.evaluate",
        {{"expression", "({channel: typeof window.VantorelleLorivanOffline,"
                        " names: Object.getOwnPropertyNames(window).filter((n) => n.startsWith('__lv'))})"},
         {"returnByValue", true}},
        &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(reply["result"].value("value", json()),
              json({{"channel", "undefined"}, {"names", json::array()}}));

    EXPECT_EQ(BoundToken(), token) << "the frame's load neither rebound nor forgot the page";
    Eval(R"(window.VantorelleLorivanOffline.postMessage('{"v":1,"id":"q2","method":"listFolders","args":{}}'))");
    ASSERT_TRUE(WaitForScript("window.got.length === 1"));
    EXPECT_NE(Eval("window.got[0]").get<std::string>().find("RPC|" + token + "|0|shell|"), std::string::npos);
}

}  // namespace
}  // namespace lorivan::hubtest
