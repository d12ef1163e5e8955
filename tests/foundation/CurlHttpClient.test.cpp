// The HTTP client against a real HTTPS server on 127.0.0.1 with a test CA.
#include "platform/linux/CurlHttpClient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/foundation/TestCertificates.h"
#include "tests/foundation/TestFolders.h"

namespace lorivan::platform::linux_ {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "mail.lorivan.test";
// 2 << 20 is 2,097,152 bytes, far above the 64 KiB at which the progress test aborts, so that a
// cut-off body can be told from a whole one.
constexpr std::size_t kBigSize = 2 << 20;

// The suite shares one HTTPS server, started once, while each test gets a new client. Cookies and
// connections of one test therefore cannot reach the next.
class CurlHttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The certificate files must exist before the server is built, as its constructor takes
        // their paths.
        Certificates = tests::MakeTestCertificates(tests::NewTestFolder("tls"), kHost);
        Server = std::make_unique<httplib::SSLServer>(Certificates.CertFile.c_str(), Certificates.KeyFile.c_str());
        Server->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Reply", "yes");
            // A missing header reads as an empty string, so a request without X-Test gets "GET "
            // back.
            res.set_content("GET " + req.get_header_value("X-Test"), "text/plain");
        });
        Server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("POST " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
        });
        Server->Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("PUT " + req.body, "text/plain");
        });
        Server->Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/echo", 302);
        });
        Server->Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "sid=abc; Path=/; Secure");
            res.set_content("set", "text/plain");
        });
        Server->Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("cookie=" + req.get_header_value("Cookie"), "text/plain");
        });
        Server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kBigSize, 'b'), "application/octet-stream");
        });
        Server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(2500ms);
            res.set_content("late", "text/plain");
        });
        // Binding happens here and not in the thread, so the port is known before any test builds
        // an address. The loop below then waits until the server is really accepting.
        Port = Server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(Port, 0);
        Thread = std::thread([] { Server->listen_after_bind(); });
        while (!Server->is_running()) std::this_thread::sleep_for(5ms);
    }
    static void TearDownTestSuite() {
        // The order matters: stop makes the listening call return, join waits for that, and only
        // then may the server be destroyed, since the thread uses it until the end.
        Server->stop();
        Thread.join();
        Server.reset();
    }

    // Another host can be named to reach the same server under a name that its certificate does
    // not carry.
    static std::string Url(const std::string& path, const std::string& host = kHost) {
        return "https://" + host + ":" + std::to_string(Port) + path;
    }
    static THttpClientOptions Trusting() { return {Certificates.CaFile, {kHost}}; }

    static inline tests::TTestCertificates Certificates;
    static inline std::unique_ptr<httplib::SSLServer> Server;
    static inline std::thread Thread;
    static inline int Port = 0;
    TCurlHttpClient FClient{Trusting()};
};

TEST_F(CurlHttpClientTest, SendsHeadersAndReadsTheResponse) {
    THttpRequest request;
    request.Url = Url("/echo");
    request.Headers = {{"X-Test", "hodnota 1"}};
    const auto response = FClient.Execute(request);
    ASSERT_TRUE(response.Completed) << response.Error;
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Body, "GET hodnota 1");
    // The server sent "X-Reply"; finding it in lower case shows that the lookup ignores case.
    EXPECT_EQ(HeaderValue(response.Headers, "x-reply"), "yes");
    EXPECT_FALSE(response.Aborted);
}

TEST_F(CurlHttpClientTest, PostsAndPutsBodies) {
    THttpRequest post;
    post.Method = "POST";
    post.Url = Url("/echo");
    post.Headers = {{"Content-Type", "application/json"}};
    post.Body = "{\"a\":1}";
    auto response = FClient.Execute(post);
    ASSERT_TRUE(response.Completed) << response.Error;
    EXPECT_EQ(response.Body, "POST application/json {\"a\":1}");
    // The copy keeps the address, the headers and the content type; just the method and the body
    // change.
    THttpRequest put = post;
    put.Method = "PUT";
    put.Body = "data";
    response = FClient.Execute(put);
    ASSERT_TRUE(response.Completed) << response.Error;
    EXPECT_EQ(response.Body, "PUT data");
}

TEST_F(CurlHttpClientTest, CertificatesAreAlwaysChecked) {
    THttpRequest request;
    request.Url = Url("/echo");
    // Without the test CA the server's certificate is not trusted.
    TCurlHttpClient untrusting(THttpClientOptions{{}, {kHost}});
    auto response = untrusting.Execute(request);
    EXPECT_FALSE(response.Completed);
    EXPECT_FALSE(response.Error.empty());
    // With the CA, but under a name the certificate does not carry.
    request.Url = Url("/echo", "127.0.0.1");
    response = FClient.Execute(request);
    EXPECT_FALSE(response.Completed);
    EXPECT_FALSE(response.Error.empty());
}

TEST_F(CurlHttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
    THttpRequest request;
    request.Url = Url("/redirect");
    auto response = FClient.Execute(request);
    ASSERT_TRUE(response.Completed) << response.Error;
    // A redirect that is not followed counts as a completed exchange, with the 302 and its
    // Location left for the caller.
    EXPECT_EQ(response.Status, 302);
    EXPECT_EQ(HeaderValue(response.Headers, "Location"), "/echo");
    request.FollowRedirects = true;
    response = FClient.Execute(request);
    ASSERT_TRUE(response.Completed) << response.Error;
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Body, "GET ");
    EXPECT_EQ(HeaderValue(response.Headers, "Location"), "");  // headers of the last response only
}

TEST_F(CurlHttpClientTest, CookiesAreKeptOnlyWhenAsked) {
    THttpRequest set, check;
    set.Url = Url("/set-cookie");
    check.Url = Url("/cookie");
    FClient.Execute(set);
    EXPECT_EQ(FClient.Execute(check).Body, "cookie=");
    // UseCookies is decided for each request: one must store the cookie and the other must send
    // it, so both are switched on.
    set.UseCookies = check.UseCookies = true;
    FClient.Execute(set);
    EXPECT_EQ(FClient.Execute(check).Body, "cookie=sid=abc");
    // The client still holds the cookie from the step before, but a request that does not ask for
    // cookies must not send it.
    check.UseCookies = false;
    EXPECT_EQ(FClient.Execute(check).Body, "cookie=");
}

TEST_F(CurlHttpClientTest, ProgressReportsAndCanAbort) {
    THttpRequest request;
    request.Url = Url("/big");
    std::int64_t lastReceived = 0, announced = 0;
    request.OnProgress = [&](std::int64_t received, std::int64_t total) {
        // Each report must bring new bytes. As lastReceived starts at 0, a first report with
        // nothing received would fail as well.
        EXPECT_GT(received, lastReceived);
        lastReceived = received;
        announced = total;
        return true;
    };
    auto response = FClient.Execute(request);
    ASSERT_TRUE(response.Completed) << response.Error;
    EXPECT_EQ(lastReceived, static_cast<std::int64_t>(kBigSize));
    EXPECT_EQ(announced, static_cast<std::int64_t>(kBigSize));
    EXPECT_EQ(response.Body.size(), kBigSize);

    // Returning false stops the transfer at the first report of 65,536 bytes or more. The result
    // then counts as aborted and not completed, with less than the full body.
    request.OnProgress = [](std::int64_t received, std::int64_t) { return received < 64 * 1024; };
    response = FClient.Execute(request);
    EXPECT_FALSE(response.Completed);
    EXPECT_TRUE(response.Aborted);
    EXPECT_LT(response.Body.size(), kBigSize);
}

TEST_F(CurlHttpClientTest, SilentServerEndsWithTheResponseTimeOut) {
    THttpRequest request;
    request.Url = Url("/slow");
    // The server sleeps for 2500 ms before it answers, five times this limit. Aborted stays false
    // because that flag is for a stop by the progress callback.
    request.ResponseTimeoutMs = 500;
    const auto response = FClient.Execute(request);
    EXPECT_FALSE(response.Completed);
    EXPECT_FALSE(response.Aborted);
    EXPECT_FALSE(response.Error.empty());
}

// A loopback socket bound to a free port; listening or not, as asked.
struct TRawSocket {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int Port = 0;
    explicit TRawSocket(bool listening) {
        sockaddr_in address{};
        // The port stays 0 from the initialisation above, which lets the kernel choose a free one;
        // getsockname then reads back which it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
        // When listening, the kernel completes TCP connections by itself although nothing here
        // calls accept. Without it, a connection to the port is refused.
        if (listening) ::listen(Fd, 8);
    }
    ~TRawSocket() { ::close(Fd); }
};

TEST_F(CurlHttpClientTest, RefusedConnectionsAndOtherSchemesFail) {
    int closedPort = 0;
    {
        TRawSocket bound(false);
        // Only the number outlives the block. The socket is closed at its end, and it never
        // listened, so nothing answers on that port.
        closedPort = bound.Port;
    }
    THttpRequest request;
    request.ConnectTimeoutMs = 3000;
    request.Url = "https://" + std::string(kHost) + ":" + std::to_string(closedPort) + "/";
    auto response = FClient.Execute(request);
    EXPECT_FALSE(response.Completed);
    EXPECT_FALSE(response.Error.empty());
    // libcurl itself can read local files, so the empty body matters here: it shows that no file
    // content came through.
    request.Url = "file:///etc/hostname";
    response = FClient.Execute(request);
    EXPECT_FALSE(response.Completed);
    EXPECT_TRUE(response.Body.empty());
}

TEST_F(CurlHttpClientTest, ConnectTimeOutCoversAStalledHandshake) {
    // The connection is accepted by the kernel, but no TLS handshake ever comes back.
    TRawSocket silent(true);
    THttpRequest request;
    request.ConnectTimeoutMs = 400;
    // The long response limit makes the test tell the two apart: if the connect limit covered TCP
    // alone, the request would wait up to a minute for the handshake instead of 400 ms.
    request.ResponseTimeoutMs = 60000;
    request.Url = "https://" + std::string(kHost) + ":" + std::to_string(silent.Port) + "/";
    const auto response = FClient.Execute(request);
    EXPECT_FALSE(response.Completed);
    EXPECT_FALSE(response.Error.empty());
}

}  // namespace
}  // namespace lorivan::platform::linux_
