// The bundles in real headless Chromium through the offline hub: the local mail page of
// an origin that resolves nowhere, a newer release downloaded from an HTTPS server on
// 127.0.0.1 while an open page keeps its pinned one, and the observation of the sync
// engine's requests (MEASURE, PROOF) arriving at a scripted store.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "offline/BuiltinResources.h"
#include "offline/OfflineChannel.h"
#include "offline/OfflineHub.h"
#include "offline/ShellResources.h"
#include "offline/ShellServices.h"
#include "offline/StoreContract.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/OpenSslCrypto.h"
#include "platform/linux/PipeProcess.h"
#include "tests/bundles/BundleKit.h"
#include "tests/hub/HubChromiumKit.h"
#include "tests/runtime/TestCertificate.h"

namespace lorivan::bundles_test {
namespace {

using json = nlohmann::json;
using namespace lorivan::platform;

// No resolver rule maps this host to an address, so its pages can load only if the host program
// answers them.
const std::string kOfflineOrigin = "https://offline.lorivan.test";
// The certificate is made for this name and the resolver rules send it to 127.0.0.1.
const std::string kServerHost = "mail.lorivan.test";
const std::string kToken38 = "{00000000-0000-0000-0000-000000000000}";

// The final newline matters: a PROOF is compared byte for byte, so an answer that was parsed and
// written again would not match.
const std::string kInfoAnswer = "{\"ok\":true,\"accounts\":[{\"id\":7,\"name\":\"Pavla\"}]}\n";

using hubkit::TTappedStore;
using THubClient = hubkit::THubBrowserClient;

// One Chromium, one HTTPS server and one hub for the whole executable.
class TShellWorld {
public:
    // Built when the first test asks for it and destroyed at exit. State left by one test, such as
    // the published release and the store's packet list, is therefore seen by the next.
    static TShellWorld& Get() {
        static TShellWorld world;
        return world;
    }

    TTempDir Temp;
    tests::TTestCertificate Certificate;
    std::unique_ptr<httplib::SSLServer> Server;
    std::thread ServerThread;
    int Port = 0;
    std::string ServerOrigin;
    // Guards ChannelOrigin, read by the renderer hook, and Published, read by the server's
    // handlers; both run outside the test's own flow.
    std::mutex Lock;
    std::string ChannelOrigin;   // the account origin the renderer hook installs the channel for
    std::optional<TRelease> Published;  // the desktop release the server offers, if any
    // Atomic because the server's handler reads it while a test changes it.
    std::atomic<int> SyncDelayMs{60};
    linux_::TOpenSslCrypto Crypto;
    linux_::TLinuxSystem System;
    std::unique_ptr<linux_::TCurlHttpClient> Http;
    std::unique_ptr<IBrowserRuntime> Runtime;
    // Not owned: the store client belongs to whoever called the factory below. Null until the hub
    // has asked for a client.
    TTappedStore* Store = nullptr;
    linux_::TPosixProcessLauncher Launcher;
    // Not owned either: AttachShell hands the object to the hub, so this pointer must not be used
    // after Hub is reset.
    offline::TShellServices* Shell = nullptr;
    std::unique_ptr<offline::TOfflineHub> Hub;

    // At the program's exit: the hub and Chromium first (their threads reach this world),
    // then the server, whose handlers do too, is stopped and its thread joined before any
    // member goes away.
    ~TShellWorld() {
        Hub.reset();
        Runtime.reset();
        // Stopping makes listen_after_bind return; without it the join would wait forever.
        if (Server) Server->stop();
        if (ServerThread.joinable()) ServerThread.join();
    }

private:
    TShellWorld() {
        ::setenv("LOCALAPPDATA", (Temp.Path() + "local").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (Temp.Path() + "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Temp.Path() + "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (Temp.Path() + "cache").c_str(), 1);
        ::setenv("HOME", Temp.Path().c_str(), 1);
        // The certificate comes first: the server needs its files, and the Chromium options and
        // the HTTP client below need its hash and its path.
        Certificate = tests::MakeTestCertificate(Temp.Path(), kServerHost);
        StartServer();

        cdp::TCdpRuntimeOptions options;
        options.Headless = true;
        options.TrustedSpkiHash = Certificate.SpkiHash;
        // The server's host leads to this machine and other names fail to resolve, so a page of
        // kOfflineOrigin cannot come from a network by accident.
        options.HostResolverRules = "MAP " + kServerHost + " 127.0.0.1, MAP * ~NOTFOUND";
        options.LogFile = Temp.Path() + "chromium.log";
        Runtime = cdp::CreateCdpRuntime(options);
        // The hook reads the origin each time it runs, so SetAccount can switch accounts without
        // installing a new hook. It takes Lock, so nobody may trigger it while holding that mutex.
        Runtime->SetRendererHook([this](IRendererContext& context) {
            std::lock_guard guard(Lock);
            offline::InstallOfflineChannel(context, ChannelOrigin);
        });
        TRuntimeSettings settings;
        settings.CacheFolder = Temp.Path() + "local/LorivanCEF/Chromium";
        settings.Locale = "cs";
        if (!Runtime->Start(settings)) throw std::runtime_error("Chromium did not start");

        // Bundles are downloaded through this client and not by Chromium, so it needs its own
        // certificate file and host setting.
        Http = std::make_unique<linux_::TCurlHttpClient>(
            linux_::THttpClientOptions{Certificate.CertFile, {kServerHost}});
        offline::THubPlatform platform;
        platform.Runtime = Runtime.get();
        platform.System = &System;
        platform.Crypto = &Crypto;
        platform.Processes = &Launcher;
        const char* bin = std::getenv("LORIVAN_BIN_DIR");
        const std::string store = std::string(bin ? bin : ".") + "/ScriptedStore";
        platform.CreateStoreClient = [this, store] {
            auto tapped = std::make_unique<TTappedStore>(Launcher, store);
            // The raw pointer is kept before ownership goes to the caller, so tests can read the
            // packets. Another call of the factory would replace it.
            Store = tapped.get();
            return tapped;
        };
        Hub = std::make_unique<offline::TOfflineHub>(platform, [](BrowserId, const std::string&) {});
        auto shell = offline::CreateShellServices(*Hub, Crypto, *Http);
        // Taken before the move, since shell is empty afterwards.
        Shell = static_cast<offline::TShellServices*>(shell.get());
        Hub->AttachShell(std::move(shell));
    }

    void StartServer() {
        Server = std::make_unique<httplib::SSLServer>(Certificate.CertFile.c_str(), Certificate.KeyFile.c_str());
        Server->Get("/ps/plugin-email-klient-schranka", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><meta charset=utf-8><title>Schr\xC3\xA1nka</title><p>online</p>",
                            "text/html; charset=utf-8");
        });
        // Registered before the wider pattern below, because httplib takes the first handler that
        // matches. The captured part is the bare file name, such as "release.json" or "mail.js".
        Server->Get(R"(/ps/posta-offline/windows/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Held for the whole answer, so Published cannot be replaced between the test for it
            // and the copy of its contents.
            std::lock_guard guard(Lock);
            const std::string name = req.matches[1];
            if (!Published) {
                res.status = 404;
                return;
            }
            if (name == "release.json") return res.set_content(Published->Manifest, "application/json");
            for (int i = 0; i < 4; ++i)
                if (name == sign::kBundleNames[i]) return res.set_content(Published->Files[i], "application/octet-stream");
            res.status = 404;
        });
        // Catches the other paths of the folder, among them index.html: the server never supplies
        // the local page, so a page that loads must have come from the host.
        Server->Get(R"(/ps/posta-offline/(.*))", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        Server->Post("/ps/ajax-email-klient-lorivan", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string step = req.get_param_value("akce");
            // The wait is part of the time the page sees, which gives the tests a known lower
            // bound for the measured "ms".
            std::this_thread::sleep_for(std::chrono::milliseconds(SyncDelayMs.load()));
            if (step == "offline_info") {
                res.set_content(kInfoAnswer, "application/json");
                return;
            }
            if (step == "offline_status") {
                res.status = 403;
                // The literal is split before "en" because a hex escape takes as many hex digits
                // as follow: \x99e would be one value too large for a char.
                res.set_content("{\"ok\":false,\"code\":\"revoked\",\"text\":\"P\xC5\x99\xC3\xADstup odep\xC5\x99" "en\"}\n",
                                "application/json");
                return;
            }
            // Any step other than info and status gets three bytes that are not text. The length
            // is given explicitly, and the page sees "200:3".
            res.set_content(std::string("\x01\x02\x03", 3), "application/octet-stream");
        });
        // The port is bound before the thread starts, so ServerOrigin is complete when the
        // constructor goes on and the tests build their URLs from it.
        Port = Server->bind_to_any_port("127.0.0.1");
        ServerOrigin = "https://" + kServerHost + ":" + std::to_string(Port);
        ServerThread = std::thread([this] { Server->listen_after_bind(); });
    }
};

class ChromiumShell : public ::testing::Test {
protected:
    TShellWorld& World = TShellWorld::Get();

    void SetAccount(const std::string& origin) {
        {
            // The inner block frees the mutex before the hook is refreshed. The hook locks it as
            // well, and std::mutex cannot be taken twice by one thread.
            std::lock_guard guard(World.Lock);
            World.ChannelOrigin = origin;
        }
        World.Runtime->RefreshRendererHook();
        World.Hub->ApplyAccount({origin, std::string(64, 'c')});
        // Applying an account can start a check for a newer bundle. Waiting for both sources,
        // where they exist, keeps that work from overlapping the steps of the test.
        for (const auto& source : {World.Shell->Resources().OfflineSource(), World.Shell->Resources().DesktopSource()})
            if (source) source->WaitIdle(std::chrono::seconds(30));
    }
    void Open(const std::string& url) {
        Client = std::make_unique<THubClient>(*World.Hub);
        Component = World.Runtime->CreateComponent(*Client);
        TCreateBrowserParams params;
        params.Url = url;
        params.Bounds = {0, 0, 800, 600};
        // The window stays hidden, yet the page loads and runs its scripts as usual, which is what
        // the tests look at.
        params.Hidden = true;
        ASSERT_TRUE(Component->CreateBrowser(params));
        Browser = Client->WaitForBrowser();
        ASSERT_TRUE(Browser);
        ASSERT_TRUE(Client->WaitForLoads(1));
    }
    void TearDown() override {
        if (Component) {
            // Closing finishes later, so the count is polled for about 4 seconds (200 times 20
            // ms). The client goes last because the component was created with a reference to it.
            Component->CloseAllBrowsers();
            for (int i = 0; i < 200 && Component->BrowserCount() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Browser) World.Hub->Forget(Browser->Identifier());
        Component.reset();
        Client.reset();
    }
    json Eval(const std::string& expression) {
        auto core = cdp::CoreOf(*World.Runtime);
        std::string error;
        // A promise is awaited and its value returned by copy, so fetch chains can be passed in
        // directly.
        json reply = core->CallOnBrowser(Browser->Identifier(), "Runtime.evaluate",
                                         {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                                         &error);
        // A protocol error, a script exception and a missing value all become a JSON null. A
        // comparison with the expected value then fails without the helper having to throw.
        if (!error.empty() || reply.contains("exceptionDetails") || !reply.contains("result")) return json();
        return reply["result"].value("value", json());
    }
    bool WaitForScript(const std::string& condition) {
        for (int i = 0; i < 200; ++i) {
            // The double negation turns objects and strings into a plain boolean. An exception
            // gives null, not true, so a condition on something not yet defined is tried again,
            // for at least 10 seconds in all.
            if (Eval("!!(" + condition + ")") == json(true)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The four headers, the content type and the body of a file as the page sees it.
    json Fetched(const std::string& name) {
        // dump() quotes and escapes the name as a script string. A relative name is resolved
        // against the open page, and a missing header arrives as null.
        return Eval("fetch(" + json(name).dump() + ").then(async r => ({status: r.status,"
                    " type: r.headers.get('content-type'), cache: r.headers.get('cache-control'),"
                    " referrer: r.headers.get('referrer-policy'), sniff: r.headers.get('x-content-type-options'),"
                    " frame: r.headers.get('x-frame-options'), body: await r.text()}))");
    }
    static std::string Resource(std::string_view name) {
        return std::string(*offline::BuiltinResources().Find(name));
    }

    std::unique_ptr<THubClient> Client;
    std::unique_ptr<IBrowserComponent> Component;
    BrowserPtr Browser;
};

// The local mail page and both of its scripts have run (the mail script draws the icons).
const char* const kPageLoaded =
    "document.readyState === 'complete' && typeof window.lvLocal === 'object'"
    " && !!document.querySelector('#refresh svg.icon')";

TEST_F(ChromiumShell, TheLocalPageOfAnOriginWithoutNetworkComesFromMemory) {
    SetAccount(kOfflineOrigin);
    Open(kOfflineOrigin + "/ps/posta-offline/index.html");
    ASSERT_TRUE(WaitForScript(kPageLoaded));
    EXPECT_EQ(Eval("location.origin"), kOfflineOrigin);
    EXPECT_EQ(Eval("document.documentElement.outerHTML.length > 0"), json(true));

    // The expected bodies are the built-in resources as stored, except sync.js, which the page
    // receives wrapped with the DSTIMING adapter.
    const struct {
        const char* Name;
        const char* Type;
        std::string Body;
    } files[] = {
        {"index.html", "text/html; charset=utf-8", Resource("DSINDEX")},
        {"mail.css", "text/css; charset=utf-8", Resource("DSSTYLE")},
        {"sync.js", "text/javascript; charset=utf-8",
         offline::WrapSyncScript(offline::BuiltinResources(), Resource("DSSYNC"), "DSTIMING", true)},
        {"mail.js", "text/javascript; charset=utf-8", Resource("DSMAIL")},
    };
    for (const auto& f : files) {
        json got = Fetched(f.Name);
        // A failed fetch gives null; stopping here reports that once instead of once for each
        // field below.
        ASSERT_TRUE(got.is_object()) << f.Name;
        EXPECT_EQ(got["status"], 200) << f.Name;
        EXPECT_EQ(got["type"], f.Type) << f.Name;
        EXPECT_EQ(got["cache"], "no-store") << f.Name;
        EXPECT_EQ(got["referrer"], "no-referrer") << f.Name;
        EXPECT_EQ(got["sniff"], "nosniff") << f.Name;
        EXPECT_EQ(got["frame"], "DENY") << f.Name;
        EXPECT_EQ(got["body"], f.Body) << f.Name;
    }
    // A query string goes to the network, which does not exist for this origin.
    EXPECT_EQ(Eval("fetch('index.html?x=1').then(() => 'loaded', () => 'failed')"), "failed");
    // Finding the text at position 0 means that the info starts with it; what follows is left
    // open.
    EXPECT_EQ(World.Hub->ShellInfo(Browser->Identifier()).find("Offline rozhran\xC3\xAD "), 0u);
}

TEST_F(ChromiumShell, ANewerDownloadedBundleWaitsForTheOpenPageToLoadIndexAgain) {
    SetAccount(World.ServerOrigin);
    const std::string shell = World.ServerOrigin + "/ps/posta-offline/index.html";
    Open(shell);
    ASSERT_TRUE(WaitForScript(kPageLoaded));
    // The new release is numbered from whatever is current, so the test does not depend on the
    // number of this build.
    const std::int64_t builtIn = World.Shell->Resources().DesktopSource()->Current()->Number();

    // The server now offers a newer desktop release, signed with the offline key.
    const char* keyPath = std::getenv("LORIVAN_DEV_OFFLINE_KEY");
    ASSERT_TRUE(keyPath);
    // The matching public key must be the one this build holds for the desktop channel. Otherwise
    // the release is refused and the number checked below does not change.
    auto key = sign::TSigningKey::FromPemFile(keyPath);
    std::array<std::string, 4> files = {
        "<!doctype html><meta charset=utf-8><title>Nov\xC3\xA9 vyd\xC3\xA1n\xC3\xAD</title>"
        "<link rel=stylesheet href=mail.css><script src=mail.js></script>",
        "body { background: #fff; }", "window.__newSync = true;",
        "document.documentElement.dataset.lvBundle = 'newer';"};
    // MakeRelease takes the files by value, so the array stays intact for the comparisons at the
    // end.
    TRelease newer = MakeRelease(key, builtIn + 1, true, files);
    {
        std::lock_guard guard(World.Lock);
        // The inner block ends before the check starts: the server's handler needs the same mutex,
        // and the download would hang if it were still held. The release stays on offer for tests
        // that run later.
        World.Published = newer;
    }
    World.Hub->CheckShell();
    auto desktop = World.Shell->Resources().DesktopSource();
    ASSERT_TRUE(desktop->WaitIdle(std::chrono::seconds(30)));
    // From here the source and the page differ: the source's current release is the new one, while
    // the open document is still tied to the old.
    ASSERT_EQ(desktop->Current()->Number(), builtIn + 1);

    // The open page keeps its pinned release.
    EXPECT_EQ(Fetched("mail.js")["body"], Resource("DSMAIL"));
    EXPECT_EQ(World.Hub->ShellInfo(Browser->Identifier()).find("Offline rozhran\xC3\xAD " + std::to_string(builtIn)), 0u);

    // Loading index.html again moves it to the new one.
    const int loads = Client->Loads();
    // The load count is read before the reload, so a quick load cannot be missed. The trailing
    // "true" gives Eval a plain value to return.
    Eval("location.reload(), true");
    ASSERT_TRUE(Client->WaitForLoads(loads + 1));
    // The mark is set by the new mail.js, so it proves that the script ran and not merely that
    // index.html was replaced.
    ASSERT_TRUE(WaitForScript("document.documentElement.dataset.lvBundle === 'newer'"));
    EXPECT_EQ(Fetched("index.html")["body"], files[0]);
    EXPECT_EQ(Fetched("mail.js")["body"], files[3]);
    EXPECT_EQ(World.Hub->ShellInfo(Browser->Identifier()).find("Offline rozhran\xC3\xAD " + std::to_string(builtIn + 1)), 0u);
}

TEST_F(ChromiumShell, SyncRequestsAreMeasuredAndARefusalIsProvedOnce) {
    SetAccount(World.ServerOrigin);
    const std::string page = World.ServerOrigin + "/ps/plugin-email-klient-schranka";
    Open(page);
    // Reading the channel binds the page's document.
    ASSERT_TRUE(WaitForScript("typeof window.VantorelleLorivanOffline === 'object'"));
    std::string token;
    for (int i = 0; i < 100 && token.empty(); ++i) {
        {
            // The document may be changed by other threads, so the token is copied while the hub's
            // lock is held and the pointer is not kept. The sleep lies outside the lock to let the
            // hub bind the document.
            std::lock_guard guard(World.Hub->HubLock());
            if (auto* doc = World.Hub->Document(Browser->Identifier())) token = doc->Token;
        }
        if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(token.size(), 38u);

    // The store is shared by the whole executable, so packets are counted from this value and not
    // from zero.
    const std::size_t measuresBefore = World.Store->Packets("MEASURE").size();
    World.SyncDelayMs = 120;
    // Returns the status and the length of the text, for example "200:3" for the three bytes of a
    // sync answer.
    auto post = [&](const std::string& step) {
        return Eval("fetch('/ps/ajax-email-klient-lorivan?akce=offline_" + step + "', {method: 'POST',"
                    " headers: {'X-Lorivan-Offline': '1', 'Content-Type': 'application/json'},"
                    " body: '{}'}).then(async r => r.status + ':' + (await r.text()).length)");
    };
    EXPECT_EQ(post("sync"), "200:3");
    // The measurement reaches the store independently of the page's own answer, so it has to be
    // waited for.
    ASSERT_TRUE(World.Store->WaitFor("MEASURE", measuresBefore + 1));
    auto measure = offline::SplitRequest(World.Store->Packets("MEASURE").back());
    ASSERT_TRUE(measure);
    EXPECT_EQ(measure->Token, token);
    EXPECT_EQ(measure->Activation, "0");
    EXPECT_EQ(measure->Kind, "web");
    EXPECT_EQ(measure->Origin, World.ServerOrigin);
    json payload = json::parse(measure->Payload);
    EXPECT_EQ(payload["step"], "sync");
    EXPECT_EQ(payload["http"], 200);
    EXPECT_EQ(payload["code"], "success");
    // The server waits 120 ms; the bound of 100 leaves room for timer differences.
    EXPECT_GE(payload["ms"].get<int>(), 100);
    EXPECT_LT(payload["ms"].get<int>(), 10000);
    // Parsing hides the order of the keys and the spacing, so the exact beginning of the text is
    // checked as well.
    EXPECT_EQ(measure->Payload.find("{\"step\":\"sync\",\"http\":200,\"code\":\"success\",\"ms\":"), 0u);
    // The store process received it as sent.
    EXPECT_TRUE(World.Store->Echoed(World.Store->Packets("MEASURE").back()));

    // A refusal with a JSON body: measured, proved once with the body byte for byte.
    World.SyncDelayMs = 5;
    const std::size_t proofsBefore = World.Store->Packets("PROOF").size();
    EXPECT_EQ(post("status").get<std::string>().substr(0, 4), "403:");
    ASSERT_TRUE(World.Store->WaitFor("MEASURE", measuresBefore + 2));
    ASSERT_TRUE(World.Store->WaitFor("PROOF", proofsBefore + 1));
    // One more request, measured after anything the refusal would still have sent.
    EXPECT_EQ(post("sync"), "200:3");
    ASSERT_TRUE(World.Store->WaitFor("MEASURE", measuresBefore + 3));
    auto proofs = World.Store->Packets("PROOF");
    // Equality, not "at least": a second proof of the same refusal would make the count too high.
    ASSERT_EQ(proofs.size(), proofsBefore + 1);
    auto proof = offline::SplitRequest(proofs.back());
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->Token, token);
    EXPECT_EQ(proof->Kind, "web");
    EXPECT_EQ(proof->Payload, "{\"ok\":false,\"code\":\"revoked\",\"text\":\"P\xC5\x99\xC3\xADstup odep\xC5\x99" "en\"}\n");
    EXPECT_TRUE(World.Store->Echoed(proofs.back()));
    // Counted from measuresBefore, the first sync is at +0, the refusal at +1 and the second sync
    // at +2. With 5 earlier packets the refusal is number 6, counting from 0.
    json refused = json::parse(offline::SplitRequest(World.Store->Packets("MEASURE")[measuresBefore + 1])->Payload);
    EXPECT_EQ(refused["step"], "status");
    EXPECT_EQ(refused["http"], 403);
    // The code follows from the HTTP status; the "revoked" inside the body appears in the proof
    // alone.
    EXPECT_EQ(refused["code"], "http_error");
    // Its start was seen, so no TRACE.
    EXPECT_TRUE(World.Store->Packets("TRACE").empty());

    // A request the page aborts before the answer is measured as "network".
    World.SyncDelayMs = 1500;
    // The page gives up after 200 ms while the server waits 1500, so the abort comes well before
    // an answer could.
    EXPECT_EQ(Eval("(() => { const c = new AbortController(); setTimeout(() => c.abort(), 200);"
                   " return fetch('/ps/ajax-email-klient-lorivan?akce=offline_content', {method: 'POST',"
                   " headers: {'X-Lorivan-Offline': '1'}, body: '{}', signal: c.signal})"
                   ".then(() => 'answered', e => e.name); })()"),
              "AbortError");
    ASSERT_TRUE(World.Store->WaitFor("MEASURE", measuresBefore + 4));
    json aborted = json::parse(offline::SplitRequest(World.Store->Packets("MEASURE").back())->Payload);
    EXPECT_EQ(aborted["step"], "content");
    EXPECT_EQ(aborted["code"], "network");
    EXPECT_GE(aborted["ms"].get<int>(), 150);
    World.SyncDelayMs = 60;
}

// The runtime as the product sets it up for an account: only the bundle files pause, the
// origin's other requests are observed from the network events.
class TProductPatterns {
public:
    TProductPatterns(IBrowserRuntime& runtime, const std::string& origin) : FRuntime(runtime) {
        // Observed patterns report requests without stopping them; intercepted ones pause until
        // the host answers.
        FRuntime.SetObservedUrlPatterns(offline::ObservedUrlPatterns(origin));
        FRuntime.SetInterceptedUrlPatterns(offline::ServedUrlPatterns(origin));
    }
    ~TProductPatterns() {
        // Puts back fixed values, not remembered ones: nothing observed and everything
        // intercepted, which the other tests run with. The runtime must outlive this object.
        FRuntime.SetObservedUrlPatterns({});
        FRuntime.SetInterceptedUrlPatterns({"*"});
    }

private:
    IBrowserRuntime& FRuntime;
};

TEST_F(ChromiumShell, ObservedSyncRequestsNeverPauseAndARefusalAndAnInfoAreEachProvedOnce) {
    SetAccount(World.ServerOrigin);
    // In place before the page opens, so its first requests already follow these patterns. As a
    // local it is undone at the end of the body, before TearDown closes the browser.
    TProductPatterns patterns(*World.Runtime, World.ServerOrigin);
    Open(World.ServerOrigin + "/ps/plugin-email-klient-schranka");
    ASSERT_TRUE(WaitForScript("typeof window.VantorelleLorivanOffline === 'object'"));
    std::string token;
    for (int i = 0; i < 100 && token.empty(); ++i) {
        {
            std::lock_guard guard(World.Hub->HubLock());
            if (auto* doc = World.Hub->Document(Browser->Identifier())) token = doc->Token;
        }
        if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(token.size(), 38u);

    auto core = cdp::CoreOf(*World.Runtime);
    const std::string endpoint = World.ServerOrigin + "/ps/ajax-email-klient-lorivan";
    // Pauses are counted from the start of the process, and earlier tests intercepted everything,
    // so just the difference counts.
    const int endpointPauses = core->PauseCount(endpoint);
    const std::size_t tracesBefore = World.Store->Packets("TRACE").size();
    const std::size_t proofsBefore = World.Store->Packets("PROOF").size();
    World.SyncDelayMs = 5;
    // Unlike the helper of the previous test, this one returns the whole body, so that the page's
    // copy can be compared byte for byte.
    auto post = [&](const std::string& step) {
        return Eval("fetch('/ps/ajax-email-klient-lorivan?akce=offline_" + step + "', {method: 'POST',"
                    " headers: {'X-Lorivan-Offline': '1', 'Content-Type': 'application/json'},"
                    " body: '{}'}).then(async r => r.status + ':' + await r.text())");
    };
    const std::string refusal =
        "{\"ok\":false,\"code\":\"revoked\",\"text\":\"P\xC5\x99\xC3\xADstup odep\xC5\x99" "en\"}\n";
    // One refusal and one successful info: both must be proved, although their status and code
    // differ.
    const struct {
        const char* Step;
        int Status;
        const char* Code;
        std::string Body;
    } cases[] = {
        {"status", 403, "http_error", refusal},
        {"info", 200, "success", kInfoAnswer},
    };
    std::size_t proofs = proofsBefore;
    for (const auto& c : cases) {
        const std::size_t measures = World.Store->Packets("MEASURE").size();
        EXPECT_EQ(post(c.Step), std::to_string(c.Status) + ":" + c.Body) << c.Step;
        ASSERT_TRUE(World.Store->WaitFor("MEASURE", measures + 1)) << c.Step;
        // The expected total grows by one in each round: from 4 earlier proofs it waits for 5
        // after the refusal and 6 after the info.
        ASSERT_TRUE(World.Store->WaitFor("PROOF", ++proofs)) << c.Step;
        auto proof = offline::SplitRequest(World.Store->Packets("PROOF").back());
        ASSERT_TRUE(proof) << c.Step;
        EXPECT_EQ(proof->Token, token) << c.Step;
        EXPECT_EQ(proof->Activation, "0") << c.Step;
        EXPECT_EQ(proof->Kind, "web") << c.Step;
        EXPECT_EQ(proof->Payload, c.Body) << c.Step;
        // The last packet belongs to this case because the next request is sent only after both of
        // its packets have arrived.
        json measured = json::parse(offline::SplitRequest(World.Store->Packets("MEASURE").back())->Payload);
        EXPECT_EQ(measured["step"], c.Step);
        EXPECT_EQ(measured["http"], c.Status) << c.Step;
        EXPECT_EQ(measured["code"], c.Code) << c.Step;
    }
    // A later request's measurement comes after anything the earlier ones could still
    // send: no second proof, and the refusal's start was seen, so no TRACE.
    const std::size_t measures = World.Store->Packets("MEASURE").size();
    EXPECT_EQ(post("sync").get<std::string>().substr(0, 4), "200:");
    ASSERT_TRUE(World.Store->WaitFor("MEASURE", measures + 1));
    EXPECT_EQ(json::parse(offline::SplitRequest(World.Store->Packets("MEASURE").back())->Payload)["code"],
              "success");
    // Three requests were made but two proofs are expected: a successful sync is measured and not
    // proved.
    EXPECT_EQ(World.Store->Packets("PROOF").size(), proofsBefore + 2);
    EXPECT_EQ(World.Store->Packets("TRACE").size(), tracesBefore);
    // Not one of the endpoint's requests waited for the host.
    EXPECT_EQ(core->PauseCount(endpoint), endpointPauses);

    // The bundle files still pause: the host answers them from memory.
    const int shellPauses = core->PauseCount(World.ServerOrigin + "/ps/posta-offline/");
    // The open page is not in the bundle's folder, so the path is given in full; a bare "mail.css"
    // would be looked up under /ps/.
    json css = Fetched("/ps/posta-offline/mail.css");
    ASSERT_TRUE(css.is_object());
    EXPECT_EQ(css["status"], 200);
    EXPECT_EQ(css["type"], "text/css; charset=utf-8");
    EXPECT_EQ(css["cache"], "no-store");
    // The count must rise: a right answer alone would not show that the request had passed through
    // the host.
    EXPECT_GT(core->PauseCount(World.ServerOrigin + "/ps/posta-offline/"), shellPauses);
    World.SyncDelayMs = 60;
}

}  // namespace
}  // namespace lorivan::bundles_test
