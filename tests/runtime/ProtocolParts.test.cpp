// The protocol connection against a peer of our own over real pipes, and the small
// translation tables of the runtime.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/cdp/CdpConnection.h"
#include "platform/cdp/ChromiumProcess.h"
#include "platform/cdp/NetErrors.h"
#include "platform/cdp/RendererScript.h"

namespace lorivan::tests {
namespace {

using namespace lorivan::platform;
using namespace lorivan::platform::cdp;

// Checks a TCdpConnection over two real pipes, with the test playing the browser at the far end,
// and then the small lookups for error names, process messages and launcher scripts. A test writes
// raw bytes or reads a command on its own pipe ends, while this log turns what the connection
// reports into strings under a lock and wakes any waiter. Tests therefore wait on the log before
// they look at it, since a write to the pipe returns before the connection has handled it.
class TEventLog : public ICdpEvents {
public:
    void OnCdpEvent(const std::string& method, const json& params, const std::string& session) override {
        std::lock_guard lock(FLock);
        // The three parts are joined with bars, so an event without a session leaves the middle
        // empty, as in "A.one||{}".
        Events.push_back(method + "|" + session + "|" + params.dump());
        FChanged.notify_all();
    }
    void OnCdpClosed(const std::string& reason) override {
        std::lock_guard lock(FLock);
        Closed = reason;
        FChanged.notify_all();
    }
    // The predicate runs with FLock held, so it must read Events and Closed directly and must not
    // lock again. The result is false if it still does not hold after five seconds.
    bool WaitFor(std::function<bool()> done) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(5), done);
    }
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> Events;
    std::string Closed;
};

// The far end: what the connection writes arrives on `PeerRead`; what the test writes
// on `PeerWrite` arrives at the connection.
struct TPipes {
    // The two "Our" ends are handed to the connection; the tests themselves close just the two
    // peer ends.
    int PeerRead = -1, PeerWrite = -1, OurWrite = -1, OurRead = -1;
    TPipes() {
        int a[2], b[2];
        // O_CLOEXEC keeps the ends out of child processes. A child holding a copy of a write end
        // would keep the reader from ever seeing the end of the pipe.
        EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
        OurWrite = a[1];
        PeerRead = a[0];
        PeerWrite = b[1];
        OurRead = b[0];
    }
    void Say(const std::string& text) {
        // The terminator is built as a one-character string because appending the literal "\0"
        // would add nothing.
        std::string framed = text + std::string(1, '\0');
        ASSERT_EQ(::write(PeerWrite, framed.data(), framed.size()), ssize_t(framed.size()));
    }
    // Reads byte by byte so that it stops exactly at the NUL and leaves the next command in the
    // pipe. Text that does not parse gives a discarded value instead of an exception.
    json ReadCommand() {
        std::string text;
        char c;
        while (::read(PeerRead, &c, 1) == 1 && c != '\0') text += c;
        return json::parse(text, nullptr, false);
    }
};

TEST(ProtocolConnection, BadInputEndsOnlyWhatItTouches) {
    TPipes pipes;
    TEventLog log;
    TCdpConnection connection(pipes.OurWrite, pipes.OurRead, log);

    std::promise<std::pair<json, std::string>> first;
    connection.Send("Page.navigate", {{"url", "about:blank"}}, "S1",
                    [&](const json& result, const std::string& error) { first.set_value({result, error}); });
    json command = pipes.ReadCommand();
    ASSERT_TRUE(command.is_object());
    EXPECT_EQ(command["method"], "Page.navigate");
    EXPECT_EQ(command["sessionId"], "S1");
    // The connection chooses the identifier, so the reply further down has to echo the one read
    // from the pipe.
    int64_t id = command["id"];

    // Garbage, wrong shapes, answers to commands never sent, and an event whose fields
    // have unexpected types: all skipped, the connection stays up.
    pipes.Say("{not json");
    pipes.Say("[1,2,3]");
    pipes.Say(R"({"id":"seven","result":{}})");
    pipes.Say(R"({"id":987654,"result":{}})");
    pipes.Say(R"({"method":42})");
    pipes.Say(R"({"method":"Page.loadEventFired","params":{"timestamp":1},"sessionId":"S9"})");
    pipes.Say(R"({"id":)" + std::to_string(id) + R"(,"error":{"code":-32000,"message":"No target"}})");
    // The callback may already have run by now; the promise keeps its value, so taking the future
    // this late loses nothing.
    auto answer = first.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answer.get().second, "No target");
    EXPECT_TRUE(log.WaitFor([&] { return log.Events.size() == 1; }));
    EXPECT_EQ(log.Events[0], R"(Page.loadEventFired|S9|{"timestamp":1})");
    // Five of the messages above are skipped, yet just four of them count as malformed.
    EXPECT_EQ(connection.MalformedCount(), 4u);
    EXPECT_TRUE(connection.IsOpen());

    // A call that is pending when the peer goes away fails instead of hanging.
    std::string error;
    // Call blocks this thread, so a second one plays the peer. It reads the command first, which
    // makes sure the call is already pending when the pipe closes.
    std::thread closer([&] {
        pipes.ReadCommand();
        ::close(pipes.PeerWrite);
    });
    json result = connection.Call("Runtime.evaluate", {{"expression", "1"}}, "S1", 5000, &error);
    closer.join();
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(error, "browser closed the pipe");
    EXPECT_TRUE(log.WaitFor([&] { return !log.Closed.empty(); }));
    EXPECT_FALSE(connection.IsOpen());
    // Later commands fail at once.
    connection.Call("Page.reload", json::object(), "S1", 5000, &error);
    // The text differs from the one above: a command caught by the close reports the closed pipe,
    // a command sent afterwards reports the closed connection.
    EXPECT_EQ(error, "connection closed");
    ::close(pipes.PeerRead);
}

TEST(ProtocolConnection, SplitAndJoinedMessagesAreFramedByNul) {
    TPipes pipes;
    TEventLog log;
    TCdpConnection connection(pipes.OurWrite, pipes.OurRead, log);
    // One write carries two whole messages, and the two-byte letter must come through unchanged.
    // The NULs are added as characters because one inside a literal would cut the string short.
    std::string two = std::string(R"({"method":"A.one","params":{}})") + '\0' + R"({"method":"A.two","params":{"x":"ž"}})" + '\0';
    std::string half = R"({"method":"A.thr)";
    std::string rest = std::string(R"(ee","params":{}})") + '\0';
    ASSERT_GT(::write(pipes.PeerWrite, two.data(), two.size()), 0);
    ASSERT_TRUE(log.WaitFor([&] { return log.Events.size() == 2; }));
    ASSERT_GT(::write(pipes.PeerWrite, half.data(), half.size()), 0);
    // The reader has taken the half message out of the pipe before its rest is written.
    auto unread = [&] {
        // FIONREAD gives the number of bytes still waiting in the pipe. A failed call yields -1,
        // so it cannot be mistaken for an empty pipe.
        int bytes = -1;
        return ::ioctl(pipes.OurRead, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    // At most 500 rounds of 10 ms, about five seconds. Without this wait both halves could be read
    // together and the split would go untested.
    for (int i = 0; i < 500 && unread() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(unread(), 0);
    ASSERT_GT(::write(pipes.PeerWrite, rest.data(), rest.size()), 0);
    ASSERT_TRUE(log.WaitFor([&] { return log.Events.size() == 3; }));
    EXPECT_EQ(log.Events[0], "A.one||{}");
    EXPECT_EQ(log.Events[1], R"(A.two||{"x":"ž"})");
    EXPECT_EQ(log.Events[2], "A.three||{}");
    ::close(pipes.PeerWrite);
    ::close(pipes.PeerRead);
}

TEST(RuntimeTables, NetworkErrorNamesBecomeRuntimeCodes) {
    // The "net::" prefix is optional, as the certificate case shows. A name the table does not
    // know becomes the general failure -2, and an empty text means no error, 0.
    struct TCase {
        const char* Text;
        int Code;
    } cases[] = {
        {"net::ERR_ABORTED", -3},           {"net::ERR_TIMED_OUT", -7},
        {"net::ERR_NETWORK_CHANGED", -21},  {"net::ERR_CONNECTION_CLOSED", -100},
        {"net::ERR_CONNECTION_RESET", -101}, {"net::ERR_CONNECTION_REFUSED", -102},
        {"net::ERR_CONNECTION_FAILED", -104}, {"net::ERR_NAME_NOT_RESOLVED", -105},
        {"net::ERR_INTERNET_DISCONNECTED", -106}, {"net::ERR_ADDRESS_UNREACHABLE", -109},
        {"net::ERR_CONNECTION_TIMED_OUT", -118}, {"net::ERR_NAME_RESOLUTION_FAILED", -137},
        {"ERR_CERT_AUTHORITY_INVALID", -202}, {"net::ERR_SOMETHING_NEW", -2}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(NetErrorCode(c.Text), c.Code) << c.Text;
}

TEST(RuntimeTables, ProcessMessagesAcceptOnlyStringsAndIntegers) {
    // A valid payload is an array of a non-empty name and an array of arguments. The Args count
    // matters just for the accepted rows; the largest integer there is 2^53 - 1, the last one a
    // script number holds exactly along with all smaller ones.
    struct TCase {
        const char* Payload;
        bool Ok;
        size_t Args;
    } cases[] = {
        {R"(["Lorivan.OfflineV1",["{token}","text","1"]])", true, 3},
        {R"(["Name",[1,-2,9007199254740991]])", true, 3},
        {R"(["Name",[]])", true, 0},
        {R"(["Name",[1.5]])", false, 0},
        {R"(["Name",[true]])", false, 0},
        {R"(["Name",[null]])", false, 0},
        {R"(["Name",[["nested"]]])", false, 0},
        {R"(["",[]])", false, 0},
        {R"(["Name"])", false, 0},
        {R"({"name":"x"})", false, 0},
        {R"(not json)", false, 0},
    };
    for (const auto& c : cases) {
        TProcessMessage message;
        EXPECT_EQ(ParseProcessMessage(c.Payload, message), c.Ok) << c.Payload;
        if (c.Ok) {
            EXPECT_EQ(message.Args.size(), c.Args) << c.Payload;
        }
    }
    TProcessMessage typed;
    ASSERT_TRUE(ParseProcessMessage(R"(["N",["a",7]])", typed));
    // std::get throws on the wrong alternative, so these two lines check the stored type as well
    // as the value.
    EXPECT_EQ(std::get<std::string>(typed.Args[0]), "a");
    EXPECT_EQ(std::get<int64_t>(typed.Args[1]), 7);
}

TEST(RuntimeTables, LauncherScriptResolvesToTheBinaryItWraps) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char folder[] = "/tmp/lorivan-launcher-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    std::string lib = std::string(folder) + "/lib/browserx";
    ASSERT_EQ(std::system(("mkdir -p " + lib).c_str()), 0);
    std::string binary = lib + "/browserx";
    std::string script = std::string(folder) + "/browserx";
    // printf turns \177 into the byte 0x7F, so the file starts with the four bytes that mark an
    // ELF binary.
    ASSERT_EQ(std::system(("printf '\\177ELF' > " + binary + " && chmod +x " + binary).c_str()), 0);
    // The single quotes keep the shell from expanding $APPNAME and $LIBDIR, so the script holds
    // them as written. Resolving it takes two steps: LIBDIR becomes <folder>/lib/browserx, then
    // the exec line becomes <folder>/lib/browserx/browserx.
    ASSERT_EQ(std::system(("printf '#!/bin/sh\\nAPPNAME=browserx\\nLIBDIR=" + std::string(folder) +
                           "/lib/$APPNAME\\nexec $LIBDIR/$APPNAME \"$@\"\\n' > " + script +
                           " && chmod +x " + script).c_str()),
              0);
    EXPECT_EQ(WrappedBinaryOf(script), binary);
    // A launcher and the binary itself both lead to the binary, while a path that does not exist
    // gives an empty string.
    EXPECT_EQ(FindChromiumBinary(script), binary);
    EXPECT_EQ(FindChromiumBinary(binary), binary);
    EXPECT_EQ(FindChromiumBinary(std::string(folder) + "/missing"), "");
    std::system((std::string("rm -rf ") + folder).c_str());
}

}  // namespace
}  // namespace lorivan::tests
