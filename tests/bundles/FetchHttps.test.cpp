// Bundle downloads over real HTTPS on 127.0.0.1 with the program's HTTP client: a good
// release, and servers that redirect, stall, or send more than a file may hold.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "offline/Shell.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/OpenSslCrypto.h"
#include "tests/bundles/BundleKit.h"

namespace lorivan::bundles_test {
namespace {

// Runs the offline UI source against a TLS server in the same process and checks which bundle it
// ends up with. A test adds its handlers, calls Listen, creates the source, starts Check and waits
// for WaitIdle before it looks at the result. A refused download must leave kBuiltIn as the
// current number, while a good one must replace it. The server answers on its own threads, so the
// request log in Seen is shared under LogLock, and Stop tells slow handlers to finish.
constexpr std::int64_t kBuiltIn = 2026121500;
constexpr const char* kHost = "posta.test";

// A self-signed certificate for the test host, made for this run.
struct TCertificate {
    // The folder must end with a slash, because the file names are appended directly. It must also
    // be free of single quotes, which delimit the paths in the shell command.
    explicit TCertificate(const std::string& folder)
        : Cert(folder + "cert.pem"), Key(folder + "key.pem") {
        // -nodes leaves the key unencrypted, so the server can load it without a passphrase. The
        // host is also written as a subjectAltName, the field that TLS clients match against the
        // name in the URL.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
            "-subj /CN=" + std::string(kHost) + " -addext subjectAltName=DNS:" + kHost +
            " -keyout '" + Key + "' -out '" + Cert + "' 2>/dev/null";
        // A throw here happens while the fixture's members are being built, so the test fails
        // before SetUp runs.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    }
    std::string Cert, Key;
};

class HttpsFetch : public ::testing::Test {
protected:
    void SetUp() override {
        Server = std::make_unique<httplib::SSLServer>(Certificate.Cert.c_str(), Certificate.Key.c_str());
        ASSERT_TRUE(Server->is_valid());
        // Called on server threads while the test thread may be reading Seen, hence the lock. The
        // request is copied because the reference is good only during the call.
        Server->set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard guard(LogLock);
            Seen.push_back(req);
        });
        // Binding is separate from listening because Origin needs the chosen port before any
        // request is made. A failed bind gives a negative number.
        Port = Server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(Port, 0);
        Origin = "https://" + std::string(kHost) + ":" + std::to_string(Port);
        Base = Origin + "/ps/posta-offline/";
    }
    void TearDown() override {
        // Stop has to be set before the join: a handler in the middle of its sleep loop would
        // otherwise hold the server thread until the loop runs out. Thread is not joinable when a
        // test failed before Listen.
        Stop = true;
        Server->stop();
        if (Thread.joinable()) Thread.join();
    }
    // Call this after all handlers are added. It returns only once the server accepts connections,
    // so the first request cannot come too early.
    void Listen() {
        Thread = std::thread([this] { Server->listen_after_bind(); });
        while (!Server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The handlers hold copies of the texts, so they don't depend on the caller's release staying
    // alive. The manifest answer sets a cookie to give the client something it could wrongly send
    // back with the file requests.
    void ServeFiles(const TRelease& release, const std::string& prefix = "/ps/posta-offline/") {
        Server->Get(prefix + "release.json", [release](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "session=abc; Path=/");
            res.set_content(release.Manifest, "application/json");
        });
        for (int i = 0; i < 4; ++i)
            Server->Get(prefix + sign::kBundleNames[i], [body = release.Files[i]](const httplib::Request&, httplib::Response& res) {
                res.set_content(body, "application/octet-stream");
            });
    }
    std::shared_ptr<offline::TSource> Source() {
        return offline::CreateSource(Context, Origin, Root.Path(), false);
    }
    // The refusal tests expect this folder to have no entries. Its name is the SHA-256 of the
    // whole origin, port included, so it changes with the port.
    std::string ChannelFolder() { return Root.Path() + "OfflineUI/" + sign::Sha256Hex(Origin) + "/"; }

    // Members are built in this order and depend on it: Certificate writes into Root, Http needs
    // the certificate's path, and Context keeps the addresses of Crypto, Http and Resources.
    TTempDir Root;
    TCertificate Certificate{Root.Path()};
    TKeys Keys;
    platform::linux_::TOpenSslCrypto Crypto;
    // A self-signed certificate is its own issuer, so the client is given the same file that the
    // server presents.
    platform::linux_::TCurlHttpClient Http{{Certificate.Cert, {kHost}}};
    TMapResources Resources = BuiltinResourcesFor(Keys, kBuiltIn);
    offline::TBundleContext Context{&Crypto, &Http, &Resources};
    std::unique_ptr<httplib::SSLServer> Server;
    std::thread Thread;
    std::atomic<bool> Stop{false};
    int Port = 0;
    std::string Origin, Base;
    std::mutex LogLock;
    std::vector<httplib::Request> Seen;
};

TEST_F(HttpsFetch, ANewerReleaseArrivesWithTheFixedRequestHeadersAndNoCookies) {
    const TRelease release = MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("https"));
    ServeFiles(release);
    Listen();
    auto source = Source();
    source->Check();
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(30)));
    ASSERT_EQ(source->Current()->Number(), 2026121601);
    EXPECT_EQ(source->Current()->FileData(3), release.Files[3]);

    std::lock_guard guard(LogLock);
    // One request for release.json and one for each of the four files.
    ASSERT_EQ(Seen.size(), 5u);
    for (const auto& req : Seen) {
        EXPECT_EQ(req.get_header_value("Accept-Encoding"), "identity") << req.path;
        EXPECT_EQ(req.get_header_value("Cache-Control"), "no-cache") << req.path;
        EXPECT_FALSE(req.has_header("Cookie")) << req.path;
    }
}

TEST_F(HttpsFetch, ARedirectIsNotFollowed) {
    const TRelease release = MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("moved"));
    // The complete release sits at the redirect's target, so a client that followed the redirect
    // would get a valid manifest and leave a second entry in Seen.
    ServeFiles(release, "/elsewhere/");
    Server->Get("/ps/posta-offline/release.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/elsewhere/release.json");
    });
    Listen();
    auto source = Source();
    source->Check();
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(source->Current()->Number(), kBuiltIn);
    EXPECT_TRUE(FolderEntries(ChannelFolder()).empty());
    std::lock_guard guard(LogLock);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].path, "/ps/posta-offline/release.json");
}

TEST_F(HttpsFetch, ALengthAboveTheDeclaredSizeIsRefusedAsSoonAsAnnounced) {
    const TRelease release = MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("big"));
    std::atomic<std::size_t> pushed{0};
    // The announced length is far above the declared size; the body would take long to send.
    Server->Get("/ps/posta-offline/mail.css", [&](const httplib::Request&, httplib::Response& res) {
        // 64 MiB, sent as Content-Length. The inner lambda copies total because it runs after this
        // handler has returned.
        const std::size_t total = 64u << 20;
        res.set_content_provider(total, "text/css", [&, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (Stop || offset >= total) return false;
            std::string chunk(16384, 'x');
            pushed += chunk.size();
            return sink.write(chunk.data(), chunk.size());
        });
    });
    // Handlers match in the order they were added: the faulty one first.
    ServeFiles(release);
    Listen();
    auto source = Source();
    source->Check();
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(source->Current()->Number(), kBuiltIn);
    EXPECT_TRUE(FolderEntries(ChannelFolder()).empty());
    // Counts what the server handed to its socket, not what the client read. The bound of 8 MiB,
    // or 512 chunks of 16384 bytes, leaves room for data buffered on the way before the connection
    // closes.
    EXPECT_LT(pushed.load(), std::size_t(8u << 20));
}

TEST_F(HttpsFetch, AnUnannouncedBodyIsCutOffOnceItPassesTheLimit) {
    const TRelease release = MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("endless"));
    std::atomic<std::size_t> pushed{0};
    Server->Get("/ps/posta-offline/release.json", [&](const httplib::Request&, httplib::Response& res) {
        // A chunked answer carries no Content-Length, so the client can find the excess only by
        // counting what arrives. Going past 64 MiB ends the body, so even a client without a limit
        // finishes and then fails the 8 MiB check below.
        res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            if (Stop || pushed > (64u << 20)) return false;
            std::string chunk(8192, ' ');
            pushed += chunk.size();
            return sink.write(chunk.data(), chunk.size());
        });
    });
    // Handlers match in the order they were added: the faulty one first.
    ServeFiles(release);
    Listen();
    auto source = Source();
    source->Check();
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(source->Current()->Number(), kBuiltIn);
    EXPECT_LT(pushed.load(), std::size_t(8u << 20));
    std::lock_guard guard(LogLock);
    // Nothing after the manifest was asked for.
    for (const auto& req : Seen) EXPECT_EQ(req.path, "/ps/posta-offline/release.json");
}

TEST_F(HttpsFetch, AStalledServerEndsTheDownloadAfterTheResponseTimeOut) {
    const TRelease release = MakeRelease(Keys.Offline, 2026121601, false, SampleFiles("slow"));
    Server->Get("/ps/posta-offline/sync.js", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/javascript", [&](std::size_t offset, httplib::DataSink& sink) {
            // The first call sends one byte, so headers and the start of a body do arrive and the
            // stall falls in mid-transfer. The next call has offset 1 and goes to the wait, which
            // looks at Stop every 100 ms.
            if (offset == 0) return sink.write("x", 1);
            // Then nothing, until the client gives up or the test ends (bounded).
            for (int i = 0; i < 400 && !Stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        });
    });
    // Handlers match in the order they were added: the faulty one first.
    ServeFiles(release);
    Listen();
    auto source = Source();
    const auto started = std::chrono::steady_clock::now();
    source->Check();
    ASSERT_TRUE(source->WaitIdle(std::chrono::seconds(35)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(source->Current()->Number(), kBuiltIn);
    EXPECT_TRUE(FolderEntries(ChannelFolder()).empty());
    // Ended by the client's time-out, not by the server giving up after 40 s.
    EXPECT_LT(took, std::chrono::seconds(35));
}

}  // namespace
}  // namespace lorivan::bundles_test
