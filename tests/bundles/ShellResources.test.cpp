// Serving the bundle files under the account origin: which requests are answered,
// with which bytes and headers, pinning per browser, and the sync script adapters.
#include <gtest/gtest.h>

#include "offline/ShellResources.h"
#include "tests/bundles/BundleKit.h"
#include "tests/bundles/HubKit.h"

namespace lorivan::bundles_test {
namespace {

using platform::TResourceRequest;

constexpr std::int64_t kBuiltIn = 2026121500;
const std::string kOrigin = "https://posta.example.cz";
const std::string kShell = kOrigin + "/ps/posta-offline/";
const std::string kWebPage = kOrigin + "/ps/plugin-email-klient-schranka?x=1";
const std::string kShellPage = kShell + "index.html";
const std::string kDetailPage = kShell + "index.html#detail/INBOX/42";

TResourceRequest Get(const std::string& url, std::string method = "GET") {
    TResourceRequest request;
    request.Identifier = 7;
    request.Url = url;
    request.Method = std::move(method);
    return request;
}

class ShellServing : public ::testing::Test {
protected:
    void SetUp() override {
        Hub.OriginValue = kOrigin;
        Hub.ScopeValue = std::string(64, 'a');
        Hub.AppData = Root.Path();
        Hub.DefaultData = Root.Path() + "OfflineV1/" + Hub.ScopeValue;
        Resources.AccountChanging(kOrigin);
        WaitForDownloads();
    }
    void TearDown() override { WaitForDownloads(); }
    void WaitForDownloads() {
        for (const auto& source : {Resources.OfflineSource(), Resources.DesktopSource()})
            if (source) {
                ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(20)));
            }
    }
    std::optional<platform::TResourceResponse> Serve(const std::string& url,
                                                     const std::string& pageUrl, bool main = true,
                                                     int browserId = 1, std::string method = "GET") {
        auto frame = std::make_shared<TPlainFrame>(main ? "main" : "sub", main, pageUrl);
        auto browser = std::make_shared<TPlainBrowser>(browserId);
        return Resources.Serve(browser, frame, Get(url, std::move(method)));
    }
    std::string Wrapped(std::string_view data, const char* adapter, bool withFetch) {
        return offline::WrapSyncScript(Builtins, data, adapter, withFetch);
    }

    TKeys Keys;
    TTestCrypto Crypto;
    TFakeHttp Http;
    TMapResources Builtins = BuiltinResourcesFor(Keys, kBuiltIn);
    TTempDir Root;
    TScriptedHub Hub;
    offline::TShellResources Resources{Hub, {&Crypto, &Http, &Builtins}};
};

TEST(WrapSyncScript, BuildsTheLaunchExpressionByteForByte) {
    TMapResources resources;
    resources.Items["DSTIMING"] = "((launch)=>launch(f))";
    resources.Items["DSWEBGATE"] = "((launch)=>launch())\n";
    EXPECT_EQ(offline::WrapSyncScript(resources, "run();", "DSTIMING", true),
              "((launch)=>launch(f))\r\n((fetch)=>{\r\nrun();\r\n});");
    EXPECT_EQ(offline::WrapSyncScript(resources, "run();", "DSWEBGATE", false),
              "((launch)=>launch())\n\r\n(()=>{\r\nrun();\r\n});");
    EXPECT_THROW(offline::WrapSyncScript(resources, "run();", "OTHER", false), offline::TBundleError);
}

TEST_F(ShellServing, ServesTheFourFilesFromMemoryWithTheirHeaders) {
    const struct {
        const char* Name;
        const char* Mime;
        const char* Resource;
    } files[] = {{"index.html", "text/html", "DSINDEX"},
                 {"mail.css", "text/css", "DSSTYLE"},
                 {"sync.js", "text/javascript", "DSSYNC"},
                 {"mail.js", "text/javascript", "DSMAIL"}};
    for (const auto& f : files) {
        auto response = Serve(kShell + f.Name, kShellPage, true, 99);
        ASSERT_TRUE(response) << f.Name;
        EXPECT_EQ(response->Status, 200);
        EXPECT_EQ(response->StatusText, "OK");
        EXPECT_EQ(response->MimeType, f.Mime);
        EXPECT_EQ(response->Charset, "utf-8");
        EXPECT_EQ(response->Headers,
                  (platform::THeaders{{"Cache-Control", "no-store"},
                                      {"Referrer-Policy", "no-referrer"},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"X-Frame-Options", "DENY"}}));
        // The local page loaded index.html first, so the rest comes from the same bundle.
        std::string expected = Builtins.Items[f.Resource];
        // The local page's sync script runs behind the request timing adapter.
        if (std::string(f.Name) == "sync.js") expected = Wrapped(expected, "DSTIMING", true);
        EXPECT_EQ(response->Body, expected) << f.Name;
    }
}

TEST_F(ShellServing, LeavesEverythingElseToTheNetwork) {
    const struct {
        const char* What;
        std::string Url;
        std::string Method;
    } cases[] = {
        {"a query string", kShell + "index.html?x=1", "GET"},
        {"a query string after a fragment-like text", kShell + "mail.js?index.html#", "GET"},
        {"a POST", kShell + "sync.js", "POST"},
        {"a HEAD", kShell + "mail.css", "HEAD"},
        {"another name", kShell + "other.js", "GET"},
        {"a sub-folder", kShell + "windows/index.html", "GET"},
        {"another origin", "https://other.example.cz/ps/posta-offline/index.html", "GET"},
        {"another letter case", kOrigin + "/PS/posta-offline/index.html", "GET"},
        {"another port", "https://posta.example.cz:8443/ps/posta-offline/index.html", "GET"},
        {"plain http", "http://posta.example.cz/ps/posta-offline/index.html", "GET"},
        {"a fragment on another file", kShell + "mail.js#x", "GET"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(Serve(c.Url, kShellPage, true, 1, c.Method)) << c.What;
    // A fragment after index.html is dropped.
    auto detail = Serve(kDetailPage, kShellPage);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->Body, Builtins.Items["DSINDEX"]);
    EXPECT_TRUE(Serve(kShell + "index.html#", kShellPage));

    // Without an account origin nothing is served.
    Hub.OriginValue.clear();
    EXPECT_FALSE(Serve(kShell + "index.html", kShellPage));
}

TEST_F(ShellServing, WithoutSourcesNothingIsServed) {
    TScriptedHub hub;
    hub.OriginValue = kOrigin;
    offline::TShellResources empty{hub, {&Crypto, &Http, &Builtins}};
    auto frame = std::make_shared<TPlainFrame>("main", true, kShellPage);
    EXPECT_FALSE(empty.Serve(std::make_shared<TPlainBrowser>(1), frame, Get(kShell + "index.html")));
    EXPECT_EQ(empty.ShellInfo(1), "");
}

TEST_F(ShellServing, TheSyncScriptAdapterDependsOnThePage) {
    const std::string sync = Builtins.Items["OFFSYNC"];
    const std::string timed = Wrapped(sync, "DSTIMING", true);
    const std::string gated = Wrapped(sync, "DSWEBGATE", false);
    const std::string location = Hub.DefaultData + ".location";

    // The online page of an account with a login: unchanged while the data folder is in place.
    EXPECT_EQ(Serve(kShell + "sync.js", kWebPage)->Body, sync);
    // ... behind the startup gate once the folder has moved.
    std::filesystem::create_directories(Root.Path() + "OfflineV1");
    sign::WriteWholeFile(location, "D:\\Lorivan-aaaaaaaaaaaaaaaa");
    EXPECT_EQ(Serve(kShell + "sync.js", kWebPage)->Body, gated);
    // Local pages and sub-frames: the timing adapter.
    EXPECT_EQ(Serve(kShell + "sync.js", kShellPage)->Body, timed);
    EXPECT_EQ(Serve(kShell + "sync.js", kDetailPage)->Body, timed);
    EXPECT_EQ(Serve(kShell + "sync.js", kWebPage, false)->Body, timed);
    // Without a per-user data folder there is no location file to find: unchanged.
    Hub.DefaultData.clear();
    EXPECT_EQ(Serve(kShell + "sync.js", kWebPage)->Body, sync);
    // An account without a stored login: the timing adapter, even on the online page.
    Hub.ScopeValue.clear();
    EXPECT_EQ(Serve(kShell + "sync.js", kWebPage)->Body, timed);
}

TEST_F(ShellServing, APageKeepsItsPinnedReleaseUntilItLoadsIndexAgain) {
    // Browser 1 opens the local page: the desktop built-in is pinned for it.
    auto first = Serve(kShell + "index.html", kOrigin + "/ps/plugin-email-klient-schranka");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Body, Builtins.Items["DSINDEX"]);
    EXPECT_EQ(Resources.ShellInfo(1).find("Offline rozhran\xC3\xAD 2026121500  \xC2\xB7  Windows"), 0u);

    // A newer desktop release arrives.
    TRelease newer = MakeRelease(Keys.Offline, 2026121601, true, SampleFiles("newer desktop"));
    Http.ServeRelease(kShell + "windows/", newer);
    Resources.CheckShell();
    ASSERT_TRUE(Resources.DesktopSource()->WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(Resources.OfflineSource()->WaitIdle(std::chrono::seconds(20)));
    ASSERT_EQ(Resources.DesktopSource()->Current()->Number(), 2026121601);

    // The open page still gets its pinned files; another browser gets the new release.
    EXPECT_EQ(Serve(kShell + "mail.js", kShellPage)->Body, Builtins.Items["DSMAIL"]);
    EXPECT_EQ(Serve(kShell + "mail.css", kDetailPage)->Body, Builtins.Items["DSSTYLE"]);
    EXPECT_EQ(Resources.ShellInfo(1).find("Offline rozhran\xC3\xAD 2026121500"), 0u);
    EXPECT_EQ(Resources.ShellInfo(2).find("Offline rozhran\xC3\xAD 2026121601"), 0u);
    EXPECT_EQ(Serve(kShell + "index.html", kShellPage, true, 2)->Body, newer.Files[0]);
    // Without a pin, or on an online page, the files come from the offline UI source.
    EXPECT_EQ(Serve(kShell + "mail.js", kShellPage, true, 3)->Body, Builtins.Items["OFFMAIL"]);
    EXPECT_EQ(Serve(kShell + "mail.js", kWebPage, true, 1)->Body, Builtins.Items["OFFMAIL"]);

    // Loading index.html again moves the page to the new release.
    EXPECT_EQ(Serve(kShell + "index.html", kShellPage)->Body, newer.Files[0]);
    EXPECT_EQ(Serve(kShell + "mail.js", kShellPage)->Body, newer.Files[3]);

    // Unpinned, the browser's local page files come from the offline UI source again.
    Resources.Unpin(1);
    EXPECT_EQ(Serve(kShell + "mail.js", kShellPage)->Body, Builtins.Items["OFFMAIL"]);
}

TEST_F(ShellServing, IndexInASubFrameComesFromTheOfflineBundleAndPinsNothing) {
    auto response = Serve(kShell + "index.html", kShellPage, false, 5);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Body, Builtins.Items["OFFINDEX"]);
    // No pin: ShellInfo shows the desktop source's bundle, and files are the offline UI's.
    EXPECT_EQ(Resources.ShellInfo(5).find("Offline rozhran\xC3\xAD 2026121500  \xC2\xB7  Windows"), 0u);
    EXPECT_EQ(Serve(kShell + "mail.css", kShellPage, true, 5)->Body, Builtins.Items["OFFSTYLE"]);
}

TEST_F(ShellServing, AnAccountChangeReplacesSourcesAndPinsOnlyForANewOrigin) {
    ASSERT_TRUE(Serve(kShell + "index.html", kShellPage));
    auto source = Resources.OfflineSource();
    Resources.AccountChanging(kOrigin);
    EXPECT_EQ(Resources.OfflineSource(), source);
    EXPECT_EQ(Serve(kShell + "mail.js", kShellPage)->Body, Builtins.Items["DSMAIL"]);

    Resources.AccountChanging("https://jina.example.cz");
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(20)));
    EXPECT_NE(Resources.OfflineSource(), source);
    EXPECT_EQ(Resources.OfflineSource()->Base(), "https://jina.example.cz/ps/posta-offline/");
    EXPECT_EQ(Resources.DesktopSource()->Base(), "https://jina.example.cz/ps/posta-offline/windows/");
    // The hub still names the old origin in this test, so the pin alone tells: it is gone.
    EXPECT_EQ(Serve(kShell + "mail.js", kShellPage)->Body, Builtins.Items["OFFMAIL"]);
}

TEST_F(ShellServing, ABrokenBuiltInDesktopBundleLeavesOnlyTheOfflineSource) {
    TMapResources broken = Builtins;
    broken.Items["DSMAIL"] += " ";
    TScriptedHub hub;
    hub.OriginValue = kOrigin;
    offline::TShellResources resources{hub, {&Crypto, &Http, &broken}};
    resources.AccountChanging(kOrigin);
    EXPECT_FALSE(resources.DesktopSource());
    auto frame = std::make_shared<TPlainFrame>("main", true, kShellPage);
    auto index = resources.Serve(std::make_shared<TPlainBrowser>(1), frame, Get(kShell + "index.html"));
    ASSERT_TRUE(index);
    EXPECT_EQ(index->Body, Builtins.Items["OFFINDEX"]);
    EXPECT_EQ(resources.ShellInfo(9), "Offline rozhran\xC3\xAD 2026121500  \xC2\xB7  vestav\xC4\x9Bno 15.12.2026");

    // A broken built-in offline bundle is an error of the account change itself.
    broken.Items["OFFMAIL"] += " ";
    offline::TShellResources failing{hub, {&Crypto, &Http, &broken}};
    EXPECT_THROW(failing.AccountChanging(kOrigin), offline::TBundleError);
}

}  // namespace
}  // namespace lorivan::bundles_test

namespace lorivan::bundles_test {
namespace {

TEST(ShellShutdown, DestroyingTheResourcesStopsRunningDownloads) {
    TKeys keys;
    TTestCrypto crypto;
    TFakeHttp http;
    TMapResources builtins = BuiltinResourcesFor(keys, kBuiltIn);
    TTempDir root;
    TScriptedHub hub;
    hub.OriginValue = kOrigin;
    hub.AppData = root.Path();
    http.ServeRelease(kShell, MakeRelease(keys.Offline, kBuiltIn + 1, false, SampleFiles("late")));
    http.Hold();
    std::shared_ptr<offline::TSource> source;
    std::thread release;
    {
        offline::TShellResources resources{hub, {&crypto, &http, &builtins}};
        resources.AccountChanging(kOrigin);
        source = resources.OfflineSource();
        ASSERT_TRUE(source->Downloading());
        release = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            http.Release();
        });
    }
    release.join();
    // The destructor waited for the download, which stopped without taking the release.
    EXPECT_FALSE(source->Downloading());
    EXPECT_EQ(source->Current()->Number(), kBuiltIn);
}

}  // namespace
}  // namespace lorivan::bundles_test
