// Remote images of stored messages: the real store fetches them from a local HTTPS
// server (reached only through the test host hook), caches them sealed, and refuses
// addresses, answers and requests that it must not serve. The address rules, the
// sniffing and the body scan are also checked on their own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "store/ImageAddress.h"
#include "store/ImageFetcher.h"
#include "store/ImageSniff.h"
#include "store/ImageSources.h"
#include "tests/store/StoreFixture.h"
#include "tools/webmail/Certificate.h"

namespace lorivan::store::test {
namespace {

// The certificate, the addresses in the stored bodies and the test host variable must all use this
// one name, or the connection to the local server fails.
constexpr const char* kHost = "img.lorivan.test";
// Written into every served image, so a scan of the data folder finds plain copies.
constexpr const char* kMarker = "QUOKKA-PLAIN-IMAGE-BYTES-7731";

std::string PngBytes() {
    // The length is given because the literal contains zero bytes; without it the string would end
    // at the first of them. The marker follows directly, so a plain copy of the file can be found
    // by searching for it.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);
    return png + kMarker + std::string(64, '\x5a');
}

// An HTTPS server on 127.0.0.1 with a throw-away certificate for kHost.
class TImageServer {
public:
    // Registers the routes, then binds and starts listening, so the server is ready for use when
    // the constructor returns. The certificate is made for hostName, which lets a second instance
    // serve this computer's own name.
    explicit TImageServer(const std::string& hostName = kHost)
        : FCert(webmail::TCertificate::Generate(hostName)), FServer(FCert.Cert(), FCert.Key()) {
        // A /slow request blocks its worker thread until it is released. Sixteen workers leave
        // room for other requests while the test holds three.
        FServer.new_task_queue = [] { return new httplib::ThreadPool(16); };
        // Runs before routing, so redirects, errors and unknown paths are counted too. req.path
        // has no query: /img/q.png?a=1&b=2 is counted under /img/q.png. Returning Unhandled lets
        // the matching route go on and answer.
        FServer.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(FMutex);
            ++FCounts[req.path];
            FAgents[req.path] = req.get_header_value("User-Agent");
            // Both headers go into one string, so a single comparison with the empty string shows
            // that neither was sent.
            FReferers[req.path] = req.get_header_value("Referer") + req.get_header_value("Cookie");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        FServer.Get(R"(/img/[\w.-]+\.png)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(PngBytes(), "image/png");
        });
        // This answer and the next one claim to be image/png, so the store can tell them from a
        // real image only by looking at the bytes.
        FServer.Get("/image.svg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\"><text>QUOKKA</text></svg>", "image/png");
        });
        FServer.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><html><body>not an image</body></html>", "image/png");
        });
        FServer.Get("/missing.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // Fails with 503 the first time after each Reset, then serves the image.
        FServer.Get("/flaky.png", [this](const httplib::Request&, httplib::Response& res) {
            // The pre-routing handler has already counted this request and let go of FMutex, so
            // the first request sees 1 and gets 503, while the second sees 2 and gets the image.
            // Taking FMutex around this call would deadlock, since Count locks it.
            if (Count("/flaky.png") == 1) res.status = 503;
            else res.set_content(PngBytes(), "image/png");
        });
        // One byte over the limit, declared up front, and streamed without a length.
        FServer.Get("/declared-huge.png", [](const httplib::Request&, httplib::Response& res) {
            // The total is exactly kMaxImageBytes + 1 and the start is that of a good image, so
            // the size alone is the reason to refuse it.
            res.set_content(PngBytes() + std::string(kMaxImageBytes + 1 - PngBytes().size(), 'x'), "image/png");
        });
        FServer.Get("/streamed-huge.png", [](const httplib::Request&, httplib::Response& res) {
            // The provider is called again for each chunk and keeps its own total in sent. It
            // stops after the first chunk that passes the limit, so the body runs over by at most
            // one chunk. The first chunk starts like a good image, as above.
            res.set_chunked_content_provider("image/png", [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                if (sent > kMaxImageBytes) {
                    sink.done();
                    return true;
                }
                const std::string chunk = sent == 0 ? PngBytes() + std::string(65536, 'x') : std::string(65536, 'x');
                sent += chunk.size();
                // write reports failure when the client has hung up, and returning that result
                // ends the stream early.
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // Leads back to this same server, so a store that followed it would show up in the counts.
        // FPort is read when the request comes in; it is still 0 while the routes are being
        // registered.
        FServer.Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://127.0.0.1:" + std::to_string(FPort) + "/img/via-loopback.png", 302);
        });
        FServer.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://10.1.2.3/img/via-private.png", 302);
        });
        FServer.Get("/to-localhost", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://localhost/img/via-localhost.png", 302);
        });
        FServer.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(std::string("http://") + kHost + "/img/via-http.png", 302);
        });
        FServer.Get("/to-image", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/img/redirected.png", 307);
        });
        // /hops/<n>/<total>: redirects until n reaches total, then the image.
        FServer.Get(R"(/hops/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]), total = std::stoi(req.matches[2]);
            // A start of /hops/0/3 takes three redirects (1, 2, 3) and then gets the image, while
            // /hops/0/4 needs a fourth.
            if (n >= total) {
                res.set_content(PngBytes(), "image/png");
            } else {
                res.set_redirect("/hops/" + std::to_string(n + 1) + "/" + std::to_string(total), 301);
            }
        });
        // Held until the test releases it (bounded, so a failed test cannot hang the server).
        FServer.Get(R"(/slow/[\w-]+\.png)", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(FMutex);
            // Counting and notifying under the lock lets WaitForSlow see this request as held. The
            // wait then gives up FMutex, so other requests can still be counted meanwhile.
            ++FWaiting;
            FChanged.notify_all();
            FChanged.wait_for(lock, std::chrono::seconds(60), [this] { return FReleased; });
            --FWaiting;
            res.set_content(PngBytes(), "image/png");
        });
        // Binding happens here and not in the thread, so Port() is right as soon as the
        // constructor returns.
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
    }
    // The order matters: held requests are released first, since the thread could otherwise not
    // finish until their wait runs out, then the server stops, and only then is the thread joined.
    ~TImageServer() {
        Release();
        FServer.stop();
        FThread.join();
    }

    int Port() const { return FPort; }
    std::string CertPem() const { return FCert.CertPem(); }
    int Count(const std::string& path) {
        std::lock_guard lock(FMutex);
        return FCounts.count(path) ? FCounts[path] : 0;
    }
    int Total() {
        std::lock_guard lock(FMutex);
        int total = 0;
        for (const auto& [path, n] : FCounts) total += n;
        return total;
    }
    std::string Agent(const std::string& path) {
        std::lock_guard lock(FMutex);
        return FAgents[path];
    }
    // A path that was never requested also gives an empty string, so check Count before reading
    // anything into an empty result.
    std::string RefererAndCookie(const std::string& path) {
        std::lock_guard lock(FMutex);
        return FReferers[path];
    }
    // FWaiting is left alone because the held handlers lower it themselves. The stored agents and
    // referers also stay, so those of an earlier test remain until the path is requested again.
    void Reset() {
        std::lock_guard lock(FMutex);
        FCounts.clear();
        FReleased = false;
    }
    void Release() {
        std::lock_guard lock(FMutex);
        FReleased = true;
        FChanged.notify_all();
    }
    // Waits until at least n requests are held at the same moment, whatever their /slow paths, and
    // returns false after 30 seconds.
    bool WaitForSlow(int n) {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::seconds(30), [&] { return FWaiting >= n; });
    }

private:
    // Must stay above FServer: members are initialised in the order of declaration, and the server
    // is built from this certificate and key.
    webmail::TCertificate FCert;
    httplib::SSLServer FServer;
    int FPort = 0;
    std::thread FThread;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::map<std::string, int> FCounts;
    std::map<std::string, std::string> FAgents, FReferers;
    int FWaiting = 0;
    bool FReleased = false;
};

std::string Url(const std::string& path) { return std::string("https://") + kHost + path; }

std::string DecodeBase64(const std::string& text) {
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(table, c);
        // strchr also finds the terminating zero of the table, so a zero byte in the input has to
        // be excluded separately.
        if (!at || c == '\0') continue;
        value = value << 6 | static_cast<int>(at - table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

class Images : public StoreTest {
protected:
    // The servers and their certificates are made once and shared by the suite; SetUp clears their
    // counts before each test. FNamed stays null on a computer whose name does not fit.
    static void SetUpTestSuite() {
        FServer = std::make_unique<TImageServer>();
        const std::string name = LoopbackHostName();
        if (!name.empty()) FNamed = std::make_unique<TImageServer>(name);
    }
    static void TearDownTestSuite() {
        FNamed.reset();
        FServer.reset();
    }

    // Replaces the base SetUp without calling it, so the store is started once, already with the
    // image variables.
    void SetUp() override {
        FServer->Reset();
        if (FNamed) FNamed->Reset();
        FCaPath = FHome.Root() + "/test-ca.pem";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the store starts. It holds both certificates when there is a named
        // server.
        std::ofstream(FCaPath) << FServer->CertPem() << (FNamed ? FNamed->CertPem() : std::string());
        Restart(Env());
    }
    // This computer's name when it resolves to a loopback address, else empty.
    static std::string LoopbackHostName() {
        char name[256] = {};
        // One byte is held back so that a cut-off name still ends in zero. A name that the rules
        // refuse anyway is of no use, because the request would be stopped before any connection
        // is made.
        if (::gethostname(name, sizeof name - 1) != 0 || IsRefusedHostName(name)) return {};
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        const bool loopback = ::getaddrinfo(name, nullptr, &hints, &found) == 0 && found &&
                              (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
        if (found) ::freeaddrinfo(found);
        return loopback ? std::string(name) : std::string();
    }
    // Sends kHost to the local server and names the extra certificates to trust. Tests pass this
    // again at each Restart, whose default is no variables at all.
    std::map<std::string, std::string> Env() const {
        return {{"LORIVAN_STORE_IMAGE_TEST_HOST", std::string(kHost) + "=127.0.0.1:" + std::to_string(FServer->Port())},
                {"LORIVAN_STORE_IMAGE_CA", FCaPath}};
    }
    static TImageServer& Server() { return *FServer; }

    static TJson Message(const std::string& revision, bool verified, TJson attachments = TJson::array()) {
        return {{"id", "m1"}, {"account_id", "acc1"}, {"folder_id", "inbox"}, {"revision", "r1"},
                {"body_revision", revision}, {"subject", "Pozvánka"}, {"name", "Alice"},
                {"sender", " Alice@Example.test "}, {"sender_verified", verified}, {"date", "2026-01-02T03:04:05Z"},
                {"read", false}, {"has_html", true}, {"attachments", std::move(attachments)}};
    }
    // Stores one page holding m1 and, unless empty, its HTML body.
    void PutMessage(TPage& page, const TJson& message, const std::string& html) {
        // Pages form a chain of cursors. The first call sends next c1 with a null previous and
        // initial set; the second sends c2 with previous c1. The counter belongs to the test
        // object, so a test should feed one profile only.
        const std::string next = "c" + std::to_string(++FCursor);
        const TJson batch{{"account_id", "acc1"}, {"next_cursor", next}, {"has_more", false}, {"initial", FCursor == 1},
                          {"upserts", {message}}, {"removed", TJson::array()}};
        const TReply stored = page.Lease("page", {{"account", "acc1"}, {"previous", FCursor == 1 ? TJson() : TJson(FPrevious)},
                                                  {"batch", batch}});
        ASSERT_TRUE(stored.Ok()) << stored.Body.dump();
        FPrevious = next;
        // Leaves the message stored without its body, a state that some tests need.
        if (html.empty()) return;
        const TReply body = page.Lease("body", {{"account", "acc1"},
                                                {"job", {{"message_id", "m1"}, {"body_revision", message["body_revision"]}}},
                                                {"text", "text"}, {"html", html}});
        ASSERT_TRUE(body.Ok()) << body.Body.dump();
    }
    // Continues the same cursor chain with an empty list of changes and m1 as removed, so at least
    // one PutMessage has to come first.
    void RemoveMessage(TPage& page) {
        const std::string next = "c" + std::to_string(++FCursor);
        const TJson batch{{"account_id", "acc1"}, {"next_cursor", next}, {"has_more", false}, {"initial", false},
                          {"upserts", TJson::array()}, {"removed", {"m1"}}};
        ASSERT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", FPrevious}, {"batch", batch}}).Ok());
        FPrevious = next;
    }
    // An enrolled page holding the lease and m1 with `html`.
    TPage Seeded(const std::string& html, bool verified = true, bool files = true, TJson attachments = TJson::array()) {
        TPage page = Enrolled("u1", files);
        // The lease must be there before PutMessage, whose calls go through page.Lease.
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        EXPECT_FALSE(page.LeaseToken.empty());
        PutMessage(page, Message("b1", verified, std::move(attachments)), html);
        return page;
    }
    static TReply Ask(TPage& page, const std::string& source, TJson extra = TJson::object(),
                      const std::string& revision = "b1") {
        TJson args{{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", revision}, {"source", source}};
        // A key in extra replaces the default of the same name, so a test can change a standard
        // argument as well as add one.
        for (auto& [key, value] : extra.items()) args[key] = value;
        return page.Profile("deskImage", args);
    }
    // Asks as the page does: again after busy, with `poll` after pending, until settled.
    static TJson Settle(TPage& page, const std::string& source, TJson extra = TJson::object(),
                        const std::string& revision = "b1") {
        // When the time runs out, the last reply is returned as it is. It still says pending or
        // busy, so the caller's comparison fails instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        TReply reply = Ask(page, source, extra, revision);
        while (reply.Ok() && (reply.Result().value("pending", false) || reply.Result().value("busy", false)) &&
               std::chrono::steady_clock::now() < deadline) {
            // From here on the call only asks after the running fetch. With once alone, a fetch
            // that failed on the network would be started again and the failure would not be seen.
            // After busy nothing has started, so poll is left out.
            if (reply.Result().value("pending", false)) extra["poll"] = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reply = Ask(page, source, extra, revision);
        }
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
        return reply.Ok() ? reply.Result() : TJson();
    }
    static TJson Once() { return {{"once", true}}; }

    std::string FCaPath;
    int FCursor = 0;
    std::string FPrevious;
    static std::unique_ptr<TImageServer> FServer;
    // Serves this computer's own name (with a certificate the store trusts), when it has one.
    static std::unique_ptr<TImageServer> FNamed;
};

std::unique_ptr<TImageServer> Images::FServer;
std::unique_ptr<TImageServer> Images::FNamed;

TEST_F(Images, TheAlwaysShowSwitchIsKeptInTheCopy) {
    TPage page = Enrolled();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(page.Profile("deskImages").Result(), (TJson{{"enabled", false}}));
    EXPECT_EQ(page.Profile("deskImages", {{"enabled", true}}).Result(), (TJson{{"enabled", true}}));
    EXPECT_EQ(page.Profile("deskImages").Result(), (TJson{{"enabled", true}}));
    EXPECT_EQ(page.Profile("deskImages", {{"enabled", "yes"}}).Code(), "invalid_argument");
    // A new process has to read the switch from the stored copy, so this shows that the value was
    // not merely held in memory.
    Restart(Env());
    TPage again = Unlocked();
    EXPECT_EQ(again.Profile("deskImages").Result(), (TJson{{"enabled", true}}));
    EXPECT_EQ(again.Profile("deskImages", {{"enabled", false}}).Result(), (TJson{{"enabled", false}}));
    EXPECT_EQ(again.Profile("deskImages").Result(), (TJson{{"enabled", false}}));
}

TEST_F(Images, AnImageIsFetchedInTheBackgroundThenServedSealedFromTheCache) {
    const std::string source = Url("/img/logo.png");
    TPage page = Seeded("<p>Ahoj<img alt=logo src=\"" + source + "\"></p>");
    const TReply first = Ask(page, source, Once());
    ASSERT_TRUE(first.Ok()) << first.Body.dump();
    // The first answer comes without the image, so the call does not wait for the network.
    EXPECT_EQ(first.Result(), (TJson{{"pending", true}}));
    const TJson settled = Settle(page, source, {{"once", true}, {"poll", true}});
    ASSERT_TRUE(settled.contains("data")) << settled.dump();
    EXPECT_EQ(DecodeBase64(settled["data"]), PngBytes());
    EXPECT_EQ(Server().Count("/img/logo.png"), 1);
    // A neutral client: fixed agent, no referrer, no cookies.
    EXPECT_EQ(Server().Agent("/img/logo.png"), "Mozilla/5.0");
    EXPECT_EQ(Server().RefererAndCookie("/img/logo.png"), "");

    // Held images are served to anyone asking, also only from the cache, without a request.
    EXPECT_EQ(Ask(page, source).Result(), settled);
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}}).Result(), settled);
    // After the restart the image can come only from what was stored, and the count of 1 below
    // confirms that no second request was made.
    Restart(Env());
    TPage again = Unlocked();
    EXPECT_EQ(Ask(again, source, {{"cachedOnly", true}}).Result(), settled);
    EXPECT_EQ(Server().Count("/img/logo.png"), 1);

    // The image is in the sealed mailbox database only.
    again.Call("lock", {{"profile", again.Handle}});
    for (const auto& [name, bytes] : FilesBelow(DataFolder())) EXPECT_EQ(bytes.find(kMarker), std::string::npos) << name;
}

TEST_F(Images, CachedImagesGoWithTheirMessageAndBodyRevision) {
    const std::string source = Url("/img/dropped.png");
    const std::string html = "<img src='" + source + "'>";
    TPage page = Seeded(html);
    ASSERT_TRUE(Settle(page, source, Once()).contains("data"));
    // A new body revision and back again: the old rows are gone, not revived.
    PutMessage(page, Message("b2", true), html);
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}}).Code(), "conflict");
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}}, "b2").Result(), TJson::object());
    PutMessage(page, Message("b1", true), html);
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}}).Result(), TJson::object());
    // Fetched again, then the message is removed and stored anew.
    ASSERT_TRUE(Settle(page, source, Once()).contains("data"));
    RemoveMessage(page);
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}}).Code(), "missing");
    PutMessage(page, Message("b1", true), html);
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}}).Result(), TJson::object());
    // One fetch at the start and one after the return to b1; the cachedOnly asks in between added
    // none.
    EXPECT_EQ(Server().Count("/img/dropped.png"), 2);
}

TEST_F(Images, AnswersThatAreNotAPermittedRasterImageYieldNoImage) {
    struct TCase {
        const char* Path;
        const char* Unreached;  // a path that must not be requested, or null
    } cases[] = {
        {"/image.svg", nullptr},
        {"/page.html", nullptr},
        {"/missing.png", nullptr},
        {"/declared-huge.png", nullptr},
        {"/streamed-huge.png", nullptr},
        {"/to-loopback", "/img/via-loopback.png"},
        {"/to-private", nullptr},
        {"/to-localhost", nullptr},
        {"/to-http", "/img/via-http.png"},
        {"/hops/0/4", "/hops/4/4"},  // a fourth redirect is not followed
    };
    std::string html;
    // All the addresses go into one stored body, since an address that the body does not contain
    // is refused before the answer of the server matters.
    for (const TCase& c : cases) html += "<img src=\"" + Url(c.Path) + "\">";
    html += "<img src=\"" + Url("/to-image") + "\"><img src=\"" + Url("/hops/0/3") + "\">";
    TPage page = Seeded(html);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        // A refused image is a successful reply with an empty object, not an error code.
        EXPECT_EQ(Settle(page, Url(c.Path), Once()), TJson::object());
        if (c.Unreached) {
            EXPECT_EQ(Server().Count(c.Unreached), 0);
        }
        // The failure is remembered: asking again reaches nothing.
        const int before = Server().Total();
        EXPECT_EQ(Settle(page, Url(c.Path), Once()), TJson::object());
        EXPECT_EQ(Server().Total(), before);
    }
    // Redirects within the limit, each checked, lead to the image.
    for (const char* path : {"/to-image", "/hops/0/3"}) {
        SCOPED_TRACE(path);
        const TJson settled = Settle(page, Url(path), Once());
        ASSERT_TRUE(settled.contains("data")) << settled.dump();
        EXPECT_EQ(DecodeBase64(settled["data"]), PngBytes());
    }
    // Shows that the image really came from the end of each chain, and that the end was requested
    // once.
    EXPECT_EQ(Server().Count("/img/redirected.png"), 1);
    EXPECT_EQ(Server().Count("/hops/3/3"), 1);
}

TEST_F(Images, ANetworkFailureWaitsForItsRetryTimeUnlessTheUserAsks) {
    const std::string source = Url("/flaky.png");
    TPage page = Seeded("<img src=\"" + source + "\">");
    // The 503 ends this first attempt without an image; the asks below differ only in who wants
    // the next one.
    EXPECT_EQ(Settle(page, source, Once()), TJson::object());
    // Remembered: neither the switch nor a poll fetches it again before its time.
    ASSERT_TRUE(page.Profile("deskImages", {{"enabled", true}}).Ok());
    EXPECT_EQ(Settle(page, source), TJson::object());
    // poll takes away the effect of once here, because asking after a fetch is not a new wish of
    // the user.
    EXPECT_EQ(Ask(page, source, {{"once", true}, {"poll", true}}).Result(), TJson::object());
    EXPECT_EQ(Server().Count("/flaky.png"), 1);
    // The user's own ask tries again at once.
    EXPECT_TRUE(Settle(page, source, Once()).contains("data"));
    EXPECT_EQ(Server().Count("/flaky.png"), 2);
}

TEST_F(Images, AnImageBeyondTheSizeLimitIsNotKept) {
    const std::string source = Url("/img/quota.png");
    TPage page = Seeded("<img src=\"" + source + "\">");
    // Starts from the enrolment settings so that maxBytes is the only difference. With a limit of
    // one byte, no image fits.
    TJson settings = EnrollArgs()["settings"];
    settings["maxBytes"] = 1;
    ASSERT_TRUE(page.Profile("configure", {{"settings", settings}, {"accounts", EnrollArgs()["accounts"]}}).Ok());
    EXPECT_EQ(Settle(page, source, Once()), TJson::object());
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}}).Result(), TJson::object());
    // The count of 1 shows that the image was fetched and then not kept, and that the cachedOnly
    // ask did not fetch it again.
    EXPECT_EQ(Server().Count("/img/quota.png"), 1);
}

TEST_F(Images, OnlyHttpsAddressesOfTheStoredBodyOnPublicHostsAreFetched) {
    const std::string longSource = Url("/img/" + std::string(4100, 'a') + ".png");
    // The refused addresses stand in the body themselves, so it is the address that stops them and
    // not their absence. The link and the comment are there for the opposite reason: the address
    // is fine, but it does not belong to an image.
    const std::string html =
        "<img src=\"http://" + std::string(kHost) + "/img/plain.png\">"
        "<img src=\"https://10.0.0.7/img/private.png\"><img src=\"https://192.168.1.1/x.png\">"
        "<img src=\"https://[::1]/x.png\"><img src=\"https://[::ffff:127.0.0.1]/x.png\">"
        "<img src=\"https://127.0.0.1:" + std::to_string(Server().Port()) + "/img/literal.png\">"
        "<img src=\"https://localhost/x.png\"><img src=\"https://printer.local/x.png\">"
        "<img src=\"https://2130706433/x.png\"><img src=\"" + longSource + "\">"
        "<a href=\"" + Url("/img/link.png") + "\">odkaz</a><!-- <img src=\"" + Url("/img/comment.png") + "\"> -->"
        "<img data-src=\"//" + std::string(kHost) + "/img/lazy.png\">"
        "<IMG data-lazy-src='" + Url("/img/q.png?a=1&amp;b=2") + "'>";
    TPage page = Seeded(html);
    const std::string refused[] = {
        "http://" + std::string(kHost) + "/img/plain.png",
        "https://10.0.0.7/img/private.png",
        "https://192.168.1.1/x.png",
        "https://[::1]/x.png",
        "https://[::ffff:127.0.0.1]/x.png",
        "https://127.0.0.1:" + std::to_string(Server().Port()) + "/img/literal.png",
        "https://localhost/x.png",
        "https://printer.local/x.png",
        "https://2130706433/x.png",
        longSource,
        Url("/img/not-in-body.png"),
        Url("/img/link.png"),
        Url("/img/comment.png"),
        "javascript:alert(1)",
    };
    for (const std::string& source : refused) {
        SCOPED_TRACE(source.substr(0, 80));
        const TReply reply = Ask(page, source, Once());
        ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
        EXPECT_EQ(reply.Result(), TJson::object());
    }
    // Checked before any permitted fetch, so one zero covers the whole list.
    EXPECT_EQ(Server().Total(), 0);
    // A "//" address counts as https, and entities are read as the page reads them.
    for (const std::string path : {"/img/lazy.png", "/img/q.png?a=1&b=2"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(Settle(page, Url(path), Once()).contains("data"));
    }
    EXPECT_EQ(Server().Count("/img/lazy.png"), 1);
    EXPECT_EQ(Server().Count("/img/q.png"), 1);
}

TEST_F(Images, ANameThatResolvesToThisComputerIsRefusedWhenConnecting) {
    if (!FNamed) GTEST_SKIP() << "this computer's name does not resolve to a loopback address";
    // Everything else about the request would succeed: the name passes the name rules and
    // its server's certificate is trusted. Only the address it resolves to stops it.
    const std::string source =
        "https://" + LoopbackHostName() + ":" + std::to_string(FNamed->Port()) + "/img/rebound.png";
    TPage page = Seeded("<img src=\"" + source + "\">");
    // Pending means that the address passed the first checks and a fetch was started. The refusal
    // comes later, in the background, and shows as an empty result.
    EXPECT_EQ(Ask(page, source, Once()).Result(), (TJson{{"pending", true}}));
    EXPECT_EQ(Settle(page, source, {{"once", true}, {"poll", true}}), TJson::object());
    // No request reached the server, so the connection was given up before anything was asked of
    // it.
    EXPECT_EQ(FNamed->Total(), 0);
}

TEST_F(Images, FetchingNeedsTheUsersAskTheSwitchOrATrustedSender) {
    const std::string source = Url("/img/permit.png");
    TPage page = Seeded("<img src=\"" + source + "\">", /*verified=*/true);
    // Neither asked, nor switched on, nor trusted: nothing starts; cachedOnly never starts.
    EXPECT_EQ(Ask(page, source).Result(), TJson::object());
    // cachedOnly wins over once, and in the next call poll does too: with no fetch running there
    // is nothing to ask after, so none is started.
    EXPECT_EQ(Ask(page, source, {{"cachedOnly", true}, {"once", true}}).Result(), TJson::object());
    EXPECT_EQ(Ask(page, source, {{"poll", true}, {"once", true}}).Result(), TJson::object());
    EXPECT_EQ(Server().Total(), 0);
    // The switch permits it.
    ASSERT_TRUE(page.Profile("deskImages", {{"enabled", true}}).Ok());
    EXPECT_EQ(Ask(page, source).Result(), (TJson{{"pending", true}}));
    // The fetch was started by the call above, so asking with poll is enough to collect its
    // result.
    EXPECT_TRUE(Settle(page, source, {{"poll", true}}).contains("data"));
    EXPECT_EQ(Server().Count("/img/permit.png"), 1);
}

TEST_F(Images, AVerifiedTrustedSenderPermitsFetching) {
    const std::string source = Url("/img/trusted.png");
    const std::string html = "<img src=\"" + source + "\">";
    TPage page = Seeded(html, /*verified=*/false);
    const TReply saved = page.Profile("deskPrefs", {{"account", "acc1"}, {"prefs", {{"trusted", {"alice@example.test"}}}}});
    if (saved.Code() == "invalid_method") GTEST_SKIP() << "local preferences are not stored yet";
    ASSERT_TRUE(saved.Ok()) << saved.Body.dump();
    // The trusted address alone is not enough: the sender must be verified.
    EXPECT_EQ(Ask(page, source).Result(), TJson::object());
    // The same sender now counts as verified, under a new body revision, and the plain ask without
    // once or the switch is enough.
    PutMessage(page, Message("b2", true), html);
    EXPECT_TRUE(Settle(page, source, {}, "b2").contains("data"));
    EXPECT_EQ(Server().Count("/img/trusted.png"), 1);
}

TEST_F(Images, AtMostThreeFetchesRunAtOnce) {
    std::string html;
    for (const char* name : {"one", "two", "three", "four"}) html += "<img src=\"" + Url(std::string("/slow/") + name + ".png") + "\">";
    TPage page = Seeded(html);
    // The switch gives the permission, so the asks below need no once.
    ASSERT_TRUE(page.Profile("deskImages", {{"enabled", true}}).Ok());
    for (const char* name : {"one", "two", "three"})
        EXPECT_EQ(Ask(page, Url(std::string("/slow/") + name + ".png")).Result(), (TJson{{"pending", true}})) << name;
    // A pending reply says only that a fetch was accepted. Waiting until the server holds all
    // three makes sure that they are really running when the fourth is asked for.
    ASSERT_TRUE(Server().WaitForSlow(3));
    // The store keeps answering while they run; a fourth must wait, a running one stays pending.
    EXPECT_EQ(Ask(page, Url("/slow/four.png")).Result(), (TJson{{"busy", true}}));
    EXPECT_EQ(Ask(page, Url("/slow/two.png"), {{"poll", true}}).Result(), (TJson{{"pending", true}}));
    EXPECT_TRUE(page.Profile("stats").Ok());
    EXPECT_EQ(Server().Count("/slow/four.png"), 0);
    Server().Release();
    for (const char* name : {"one", "two", "three"})
        EXPECT_TRUE(Settle(page, Url(std::string("/slow/") + name + ".png"), {{"poll", true}}).contains("data")) << name;
    // The busy reply started nothing, so this ask goes out without poll and starts the fourth
    // fetch itself.
    EXPECT_TRUE(Settle(page, Url("/slow/four.png")).contains("data"));
    EXPECT_EQ(Server().Count("/slow/four.png"), 1);
}

TEST_F(Images, RequestsNameAStoredMessageAndItsCurrentRevision) {
    const std::string source = Url("/img/args.png");
    TPage page = Seeded("<img src=\"" + source + "\">");
    EXPECT_EQ(Ask(page, source, Once(), "b0").Code(), "conflict");
    TJson other{{"account", "acc1"}, {"message_id", "nope"}, {"body_revision", "b1"}, {"source", source}};
    EXPECT_EQ(page.Profile("deskImage", other).Code(), "missing");
    other["message_id"] = "m1";
    // The same arguments are spoiled one at a time: source is put right again before once is made
    // a string, so each error has one cause.
    other["source"] = 7;
    EXPECT_EQ(page.Profile("deskImage", other).Code(), "invalid_argument");
    other["source"] = source;
    other["once"] = "true";
    EXPECT_EQ(page.Profile("deskImage", other).Code(), "invalid_argument");
    // A body revision whose body is not stored yet has no images to fetch.
    PutMessage(page, Message("b2", true), "");
    EXPECT_EQ(Ask(page, source, Once(), "b2").Result(), TJson::object());
    // None of the refused asks led to a request, although the address itself stands in the stored
    // body of b1.
    EXPECT_EQ(Server().Total(), 0);
}

TEST_F(Images, AutomaticWantsQueueOnlyPermittedExternalImages) {
    // Only x1 is marked as external; f1 is there to show that an automatic wish does not queue an
    // ordinary attachment.
    const TJson files = {{{"id", "x1"}, {"name", "logo.png"}, {"bytes", 10}, {"external", true}},
                         {{"id", "f1"}, {"name", "smlouva.pdf"}, {"bytes", 10}}};
    TPage page = Seeded("", true, /*files=*/false, files);
    // Lists the attachments waiting in the priority queue, which is how the effect of a want call
    // can be seen: the call itself succeeds whether or not it queues anything.
    const auto priority = [&page] {
        const TReply jobs = page.Profile("downloads", {{"account", "acc1"}, {"limit", 20}, {"priorityOnly", true}});
        EXPECT_TRUE(jobs.Ok()) << jobs.Body.dump();
        std::vector<std::string> ids;
        for (const TJson& job : jobs.Result()) ids.push_back(job.value("attachment_id", ""));
        return ids;
    };
    const auto want = [&page](const char* id, bool automatic) {
        TJson args{{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", id}};
        if (automatic) args["autoImage"] = true;
        const TReply reply = page.Profile("want", args);
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
    };
    // With autoImage the store decides whether to queue, and here neither the switch nor a trusted
    // sender permits it.
    want("x1", true);  // switch off, sender not trusted
    EXPECT_TRUE(priority().empty());
    ASSERT_TRUE(page.Profile("deskImages", {{"enabled", true}}).Ok());
    want("f1", true);  // not an external image
    EXPECT_TRUE(priority().empty());
    want("x1", true);
    EXPECT_EQ(priority(), std::vector<std::string>{"x1"});
    // Found unavailable: automatic asks leave it, the user's own ask queues it again.
    ASSERT_TRUE(page.Lease("missing", {{"account", "acc1"}, {"job", {{"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "x1"}}},
                                       {"code", "gone"}, {"http", 404}}).Ok());
    want("x1", true);
    EXPECT_TRUE(priority().empty());
    // Without autoImage the want counts as the user's own, so the earlier report of a missing file
    // no longer holds it back.
    want("x1", false);
    EXPECT_EQ(priority(), std::vector<std::string>{"x1"});
}

// ----- the rules on their own -----
// (The address, URL, sniffing and hook rules: ImageRules.test.cpp, shared with the Windows build.)

TEST(ImageRules, BodiesAreScannedForImageAddressesAsThePageReadsThem) {
    // The address as the page would ask for it, with entities already read. The cases write the
    // same address in several forms, so a match needs the attribute to be decoded first; the last
    // case differs in one digit.
    const std::string src = "https://img.example.test/a.png?x=1&y=2";
    const struct {
        std::string Html;
        bool Found;
    } cases[] = {
        {"<img src=\"https://img.example.test/a.png?x=1&amp;y=2\">", true},
        {"<img alt='a > b' src='https://img.example.test/a.png?x=1&#38;y=2'>", true},
        {"<IMG SRC=https://img.example.test/a.png?x=1&y=2>", true},
        {"<img data-src=\"//img.example.test/a.png?x=1&amp;y=2\">", true},
        {"<img data-original=\"https://img.example.test/a.png?x=1&#x26;y=2\">", true},
        {"<img\ndata-lazy-src = \"https://img.example.test/a.png?x=1&amp;y=2\" />", true},
        {"<img title=\"src=https://img.example.test/a.png?x=1&y=2\">", false},
        {"<a href=\"https://img.example.test/a.png?x=1&y=2\">x</a>", false},
        {"<imgx src=\"https://img.example.test/a.png?x=1&y=2\">", false},
        {"<!-- <img src=\"https://img.example.test/a.png?x=1&y=2\"> -->", false},
        {"<img srcset=\"https://img.example.test/a.png?x=1&y=2\">", false},
        {"<p>https://img.example.test/a.png?x=1&y=2</p>", false},
        {"<img src=\"https://img.example.test/a.png?x=1&y=3\">", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HtmlHasImageSource(c.Html, src), c.Found) << c.Html;
    // Named, decimal and hexadecimal references are read: &#47; and &#x2F; both give a slash.
    // &quot works without its semicolon because another & follows, while &ampx stays as it is
    // because a letter follows, and so does the unknown name.
    EXPECT_EQ(DecodeAttribute("a&amp;b&lt;&#47;&#x2F;&quot&ampx&unknown;"), "a&b<//\"&ampx&unknown;");
}

}  // namespace
}  // namespace lorivan::store::test
