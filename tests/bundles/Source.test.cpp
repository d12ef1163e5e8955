// Bundle sources: the cache folder scan at creation, background downloads with the
// pending-folder dance, and the HTTP settings of every fetch.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "offline/Shell.h"
#include "tests/bundles/BundleKit.h"

namespace lorivan::bundles_test {
namespace {

namespace fs = std::filesystem;
using offline::CreateSource;

// The release that the built-in resources carry. The tests place others around it: 2026121601 is
// newer, 2026121400 older.
constexpr std::int64_t kBuiltIn = 2026121500;
const std::string kOrigin = "https://posta.example.cz";

// Context holds the addresses of Crypto, Http and Resources, and Resources reads Keys, so the
// members depend on this order of declaration.
class Sources : public ::testing::Test {
protected:
    TKeys Keys;
    TTestCrypto Crypto;
    TFakeHttp Http;
    TMapResources Resources = BuiltinResourcesFor(Keys, kBuiltIn);
    offline::TBundleContext Context{&Crypto, &Http, &Resources};
    TTempDir Root;

    std::string ChannelFolder(bool desktop) {
        // The origin's hash keeps servers apart. The desktop folder lies inside the offline one,
        // so a listing of the offline folder can contain Windows.
        return Root.Path() + "OfflineUI/" + sign::Sha256Hex(kOrigin) + "/" + (desktop ? "Windows/" : "");
    }
    std::string Base(bool desktop) { return kOrigin + "/ps/posta-offline/" + (desktop ? "windows/" : ""); }

    // Runs one download to its end.
    void Download(const std::shared_ptr<offline::TSource>& source) {
        // Check only starts the work in the background, so WaitIdle must follow before results are
        // read. A timeout fails the test but leaves just this helper, not the calling test body.
        source->Check();
        ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(20)));
    }
};

TEST_F(Sources, ServeTheBuiltInBundleWithoutAnOriginOrRoot) {
    // The first pair lacks the origin, the second the root; either gap alone is enough to turn
    // downloads off.
    for (auto [origin, root] : {std::pair<std::string, std::string>{"", Root.Path()}, {kOrigin, ""}}) {
        auto source = CreateSource(Context, origin, root, false);
        EXPECT_EQ(source->Current()->Number(), kBuiltIn);
        EXPECT_EQ(source->Base(), "");
        source->Check();
        EXPECT_FALSE(source->Downloading());
    }
    EXPECT_TRUE(Http.Requests().empty());
}

TEST_F(Sources, FolderAndBaseFollowTheOriginAndChannel) {
    auto offlineSource = CreateSource(Context, kOrigin, Root.Path(), false);
    auto desktopSource = CreateSource(Context, kOrigin, Root.Path(), true);
    EXPECT_EQ(offlineSource->Folder(), ChannelFolder(false));
    EXPECT_EQ(desktopSource->Folder(), ChannelFolder(true));
    EXPECT_EQ(offlineSource->Base(), "https://posta.example.cz/ps/posta-offline/");
    EXPECT_EQ(desktopSource->Base(), "https://posta.example.cz/ps/posta-offline/windows/");
}

TEST_F(Sources, TheCacheScanTakesTheHighestFolderWhoseNameMatchesItsRelease) {
    const std::string folder = ChannelFolder(false);
    const std::string guid = "-{0F8A3C11-2B4D-4E6F-8A9B-0C1D2E3F4A5B}";
    // Valid and matching.
    WriteRelease(folder + "2026121601" + guid, MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("a")));
    // Newer than anything, but its name says another release: ignored.
    WriteRelease(folder + "2026121900" + guid, MakeRelease(Keys.Offline, 2026121950, false, SampleFiles("b")));
    // Matching name, damaged file: skipped.
    TRelease damaged = MakeRelease(Keys.Offline, 2026121800, false, SampleFiles("c"));
    // Changed after signing, so the manifest still holds the digest of the old content.
    damaged.Files[1] += "x";
    WriteRelease(folder + "2026121800" + guid, damaged);
    // Matching name, signed with the wrong key: skipped.
    WriteRelease(folder + "2026121700" + guid, MakeRelease(Keys.Desktop, 2026121700, false, SampleFiles("d")));
    // Older than the built-in: not even read.
    WriteRelease(folder + "2026121400" + guid, MakeRelease(Keys.Offline, 2026121400, false, SampleFiles("e")));
    // Names that are no release numbers.
    WriteRelease(folder + "pending" + guid, MakeRelease(Keys.Offline, 2026122000, false, SampleFiles("f")));
    // A number parser that accepts a plus sign would take this one for release 2026122100.
    WriteRelease(folder + "+2026122100" + guid, MakeRelease(Keys.Offline, 2026122100, false, SampleFiles("g")));
    sign::WriteWholeFile(folder + "2026122200-file", "not a folder");

    auto source = CreateSource(Context, kOrigin, Root.Path(), false);
    // Apart from the older release, every entry that must be passed over has a higher number than
    // 2026121601, so taking one by mistake would show here.
    EXPECT_EQ(source->Current()->Number(), 2026121601);
    EXPECT_EQ(source->Current()->FileData(0), SampleFiles("a")[0]);

    // The desktop channel has its own folder: nothing cached there.
    EXPECT_EQ(CreateSource(Context, kOrigin, Root.Path(), true)->Current()->Number(), kBuiltIn);
}

TEST_F(Sources, ANameDisagreeingWithANewerReleaseIsIgnoredAlone) {
    const std::string folder = ChannelFolder(true);
    // The release inside is valid and newer than the built-in one, but the folder name gives
    // 2026121601, so the mismatch alone rules it out.
    WriteRelease(folder + "2026121601-{A}", MakeRelease(Keys.Offline, 2026121700, true, SampleFiles("x")));
    EXPECT_EQ(CreateSource(Context, kOrigin, Root.Path(), true)->Current()->Number(), kBuiltIn);
    WriteRelease(folder + "2026121700-{B}", MakeRelease(Keys.Offline, 2026121700, true, SampleFiles("x")));
    // The cache is scanned when a source is created, so the folder added just now needs a new
    // source to be seen.
    EXPECT_EQ(CreateSource(Context, kOrigin, Root.Path(), true)->Current()->Number(), 2026121700);
}

TEST_F(Sources, ADownloadedNewerReleaseBecomesActiveAndIsCached) {
    for (bool desktop : {false, true}) {
        TRelease release = MakeRelease(Keys.Offline, 2026121601, desktop, SampleFiles("new"));
        Http.ServeRelease(Base(desktop), release);
        auto source = CreateSource(Context, kOrigin, Root.Path(), desktop);
        // Held across the download to show that the switch puts another bundle in place and leaves
        // the old one readable for those still using it.
        auto before = source->Current();
        Download(source);
        EXPECT_EQ(before->Number(), kBuiltIn);
        ASSERT_EQ(source->Current()->Number(), 2026121601) << desktop;
        EXPECT_EQ(source->Current()->FileData(2), release.Files[2]);
        EXPECT_EQ(source->Current()->Description().find("Offline rozhran\xC3\xAD 2026121601  \xC2\xB7  aktualizov\xC3\xA1no "), 0u);

        auto entries = FolderEntries(ChannelFolder(desktop));
        // The desktop channel's folder sits in the offline one and is no cached release.
        entries.erase(std::remove(entries.begin(), entries.end(), "Windows"), entries.end());
        ASSERT_EQ(entries.size(), 1u) << desktop;
        EXPECT_EQ(entries[0].rfind("2026121601-{", 0), 0u);
        // 38 characters are a GUID: 36 with its hyphens and 2 braces.
        EXPECT_EQ(entries[0].size(), std::string("2026121601-").size() + 38);
        EXPECT_EQ(FolderEntries(ChannelFolder(desktop) + entries[0]),
                  (std::vector<std::string>{"index.html", "mail.css", "mail.js", "release.json", "sync.js"}));
        EXPECT_EQ(sign::ReadWholeFile(ChannelFolder(desktop) + entries[0] + "/release.json"), release.Manifest);
        // The next start finds it in the cache.
        EXPECT_EQ(CreateSource(Context, kOrigin, Root.Path(), desktop)->Current()->Number(), 2026121601);
    }
}

TEST_F(Sources, EveryFetchUsesTheFixedClientSettings) {
    Http.ServeRelease(Base(true), MakeRelease(Keys.Offline, 2026121601, true, SampleFiles("new")));
    Download(CreateSource(Context, kOrigin, Root.Path(), true));
    auto requests = Http.Requests();
    // One for release.json and one for each of the four files; the manifest has to come first, as
    // the files are checked against it.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].Url, Base(true) + "release.json");
    for (const auto& r : requests) {
        EXPECT_EQ(r.Method, "GET");
        EXPECT_FALSE(r.FollowRedirects);
        EXPECT_FALSE(r.UseCookies);
        EXPECT_EQ(r.ConnectTimeoutMs, 8000);
        EXPECT_EQ(r.ResponseTimeoutMs, 15000);
        EXPECT_EQ(platform::HeaderValue(r.Headers, "Accept-Encoding"), "identity");
        EXPECT_EQ(platform::HeaderValue(r.Headers, "Cache-Control"), "no-cache");
        EXPECT_TRUE(r.OnProgress);
    }
}

struct TBadServer {
    const char* What;
    std::function<void(TFakeHttp&, const std::string& base, const TRelease&)> Serve;
};

TEST_F(Sources, ARefusedDownloadLeavesNothingAndKeepsTheActiveBundle) {
    // Where a whole good release is served first, a second call for one address replaces that
    // answer, so a single fault remains. Files are in the order index.html, mail.css, sync.js,
    // mail.js, which the indexes below follow.
    const TBadServer cases[] = {
        {"same release as the current one", [&](TFakeHttp& h, const std::string& base, const TRelease&) {
             // Equal is not enough: a download has to carry a higher number than the current
             // bundle.
             h.ServeRelease(base, MakeRelease(Keys.Offline, kBuiltIn, false, SampleFiles("same")));
         }},
        {"older release", [&](TFakeHttp& h, const std::string& base, const TRelease&) {
             h.ServeRelease(base, MakeRelease(Keys.Offline, kBuiltIn - 1, false, SampleFiles("old")));
         }},
        {"no manifest", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             h.Serve(base + "release.json", {404, "missing"});
         }},
        {"a file with another digest", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             // Drops the first byte and adds one at the end, so the length still matches and only
             // the digest can tell.
             h.Serve(base + "mail.js", {200, r.Files[3].substr(1) + "!"});
         }},
        {"a file longer than declared", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             h.Serve(base + "mail.css", {200, r.Files[1] + " "});
         }},
        {"a file announced longer than declared", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             // The body is right; only the announced length is one byte too high.
             h.Serve(base + "sync.js", {200, r.Files[2], static_cast<std::int64_t>(r.Files[2].size()) + 1});
         }},
        {"a manifest over 16384 bytes of unknown length", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             // The length is given as unknown, so nothing announces the excess: the limit has to
             // be applied to the bytes as they arrive. The 16385 spaces alone already exceed
             // 16384.
             h.Serve(base + "release.json", {200, r.Manifest + std::string(16385, ' '), -1});
         }},
        {"an empty file", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             h.Serve(base + "index.html", {200, ""});
         }},
        {"a redirect", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             h.Serve(base + "index.html", {302, r.Files[0]});
         }},
        {"a network failure", [](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             h.Serve(base + "mail.js", {200, r.Files[3], -2, true});
         }},
        {"a bad signature", [&](TFakeHttp& h, const std::string& base, const TRelease& r) {
             h.ServeRelease(base, r);
             h.Serve(base + "release.json", {200, SignPayload(Keys.Desktop, r.Payload, r.Files, false).Manifest});
         }},
    };
    for (const auto& c : cases) {
        // A new root and server for each case, so that nothing an earlier case left behind can
        // hide or fake a result.
        TTempDir root;
        TFakeHttp http;
        offline::TBundleContext context{&Crypto, &http, &Resources};
        const TRelease release = MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("new"));
        c.Serve(http, Base(false), release);
        auto source = CreateSource(context, kOrigin, root.Path(), false);
        auto before = source->Current();
        source->Check();
        ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(20))) << c.What;
        // Compares the handles, so a reloaded bundle with the same number would fail too.
        EXPECT_EQ(source->Current(), before) << c.What;
        const std::string channel = root.Path() + "OfflineUI/" + sign::Sha256Hex(kOrigin) + "/";
        EXPECT_TRUE(FolderEntries(channel).empty()) << c.What;
    }
}

TEST_F(Sources, OneDownloadRunsAtATime) {
    Http.ServeRelease(Base(false), MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("new")));
    // Held before the first Check, so the download is still running when the next two calls come.
    Http.Hold();
    auto source = CreateSource(Context, kOrigin, Root.Path(), false);
    source->Check();
    source->Check();
    source->Check();
    EXPECT_TRUE(source->Downloading());
    Http.Release();
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(20)));
    // One download makes five requests; three side by side would have made fifteen.
    EXPECT_EQ(Http.Requests().size(), 5u);
    EXPECT_EQ(source->Current()->Number(), 2026121601);
    // A later check asks again, and finds nothing newer.
    Download(source);
    // Just the manifest is fetched again: its number is no higher, so no file request follows.
    EXPECT_EQ(Http.Requests().size(), 6u);
    EXPECT_EQ(source->Current()->Number(), 2026121601);
}

TEST_F(Sources, ADownloadOutlivesTheLastOutsideReference) {
    Http.ServeRelease(Base(false), MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("new")));
    Http.Hold();
    // Watches the source without keeping it alive. WaitIdle is no help here, as calling it would
    // take an outside reference.
    std::weak_ptr<offline::TSource> weak;
    {
        auto source = CreateSource(Context, kOrigin, Root.Path(), false);
        weak = source;
        source->Check();
    }
    // The local reference is gone, so the running download must hold one of its own.
    EXPECT_FALSE(weak.expired());
    Http.Release();
    // Waits up to 200 * 20 ms = 4 s for the download to end and let go of the source.
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(weak.expired());
    // It still finished its work.
    EXPECT_EQ(CreateSource(Context, kOrigin, Root.Path(), false)->Current()->Number(), 2026121601);
}

}  // namespace
}  // namespace lorivan::bundles_test

namespace lorivan::bundles_test {
namespace {

TEST_F(Sources, ACancelledSourceStopsItsDownloadAndStartsNoOther) {
    Http.ServeRelease(Base(false), MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("new")));
    Http.Hold();
    auto source = CreateSource(Context, kOrigin, Root.Path(), false);
    source->Check();
    ASSERT_TRUE(source->Downloading());
    // Cancel while the manifest's fetch is under way.
    for (int i = 0; i < 500 && Http.Requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Comes before Release, so the manifest's answer reaches a source that is already cancelled.
    source->Cancel();
    Http.Release();
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(source->Current()->Number(), kBuiltIn);
    EXPECT_EQ(Http.Requests().size(), 1u);
    EXPECT_TRUE(FolderEntries(ChannelFolder(false)).empty());
    // Cancelling is final: a later Check starts nothing.
    source->Check();
    EXPECT_FALSE(source->Downloading());
}

}  // namespace
}  // namespace lorivan::bundles_test

namespace lorivan::bundles_test {
namespace {

// A download that fails after the release was written to its pending folder removes that
// folder again: here the source is cancelled once the last file has arrived, so the
// files are written and verified from disk, and then not taken.
TEST_F(Sources, AReleaseWrittenButNotTakenLeavesNoPendingFolder) {
    const TRelease release = MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("late"));
    Http.ServeRelease(Base(false), release);
    auto source = CreateSource(Context, kOrigin, Root.Path(), false);
    // mail.js is the last file fetched, so cancelling at that point leaves writing and verifying
    // still to come. The hook holds a raw pointer, which stays valid because source lives to the
    // end of the test; a shared one kept in Http would prolong the source's life.
    Http.AfterDelivery(Base(false) + "mail.js", [raw = source.get()] { raw->Cancel(); });

    // Watch the channel folder to see the pending folder come and go.
    const std::string channel = ChannelFolder(false);
    // inotify can only watch a folder that exists, and the watch must be in place before the
    // download starts.
    fs::create_directories(channel);
    // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
    // more events.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Covers direct entries of the channel folder only, so files written inside the pending folder
    // do not appear.
    ASSERT_GE(inotify_add_watch(watch, channel.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);

    Download(source);
    EXPECT_EQ(source->Current()->Number(), kBuiltIn);
    EXPECT_TRUE(FolderEntries(channel).empty());

    std::vector<std::string> created, deleted, moved;
    // The events are read in place through a cast pointer, which needs their alignment.
    alignas(inotify_event) char buffer[16384];
    // One read can return several events, each a header followed by len bytes of name, so the
    // inner loop steps by both.
    for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len ? event->name : "";
            if (event->mask & IN_CREATE) created.push_back(name);
            if (event->mask & IN_DELETE) deleted.push_back(name);
            // A rename of the pending folder to its release name would show up here.
            if (event->mask & (IN_MOVED_FROM | IN_MOVED_TO)) moved.push_back(name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    close(watch);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].rfind("pending-{", 0), 0u);
    EXPECT_EQ(created[0].size(), std::string("pending-").size() + 38);
    EXPECT_EQ(deleted, created);
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace lorivan::bundles_test
