// A script that holds a secret (the login script with the decrypted password) leaves no
// copy in memory that the runtime gives back: every freed block of this program is searched
// for the secret before it goes. Its own executable, since it replaces operator delete.
#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/cdp/CdpConnection.h"
#include "platform/cdp/WipedText.h"
#include "tests/runtime/RuntimeFixture.h"

namespace {

constexpr char kSecret[] = "Tajne-heslo-jen-pro-test-4821";
std::atomic<bool> GWatching{false};
std::atomic<int> GFreedWithSecret{0};

void Inspect(void* block) {
    if (!block || !GWatching.load(std::memory_order_relaxed)) return;
    if (::memmem(block, ::malloc_usable_size(block), kSecret, sizeof kSecret - 1)) ++GFreedWithSecret;
}

void* Allocate(std::size_t size) {
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Inspect(block);
    std::free(block);
}

namespace lorivan::tests {
namespace {

using platform::cdp::TWipedText;

// The sanitized build skips these tests: their replaced operator delete reads every block as
// it goes, beside the address sanitizer's own allocator, and under full load that pairing
// once in a few runs reports a read of a freed block whose stack is cut short. Until that is
// understood the normal build, which runs them, is the one that checks the wiping.
#if defined(__SANITIZE_ADDRESS__)
#define LORIVAN_SKIP_UNDER_ASAN() GTEST_SKIP() << "not under the address sanitizer"
#else
#define LORIVAN_SKIP_UNDER_ASAN() static_cast<void>(0)
#endif

// Watches the freed blocks while it lives.
struct TWatch {
    TWatch() {
        GFreedWithSecret = 0;
        GWatching = true;
    }
    ~TWatch() { GWatching = false; }
    int Found() const { return GFreedWithSecret.load(); }
};

// The script as the host makes it: one text, wiped by its owner after the injection.
TWipedText ScriptWithSecret() {
    std::string text;
    text.reserve(200);
    text += "(() => { const secret = \"";
    text += kSecret;
    text += "\"; document.title = \"ran \" + secret.length; return 0; })()";
    return TWipedText(std::move(text));
}

class TSilentEvents : public platform::cdp::ICdpEvents {
public:
    void OnCdpEvent(const std::string&, const platform::cdp::json&, const std::string&) override {}
    void OnCdpClosed(const std::string&) override {}
};

TEST(ScriptWiping, TheConnectionOverwritesTheCommandItWrote) {
    LORIVAN_SKIP_UNDER_ASAN();
    int toPeer[2], fromPeer[2];
    ASSERT_EQ(::pipe2(toPeer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromPeer, O_CLOEXEC), 0);
    TSilentEvents events;
    TWatch watch;
    {
        platform::cdp::TCdpConnection connection(toPeer[1], fromPeer[0], events);
        TWipedText script = ScriptWithSecret();
        platform::cdp::json params = platform::cdp::json::object();
        params["expression"] = platform::cdp::json::string_t();
        params["expression"].get_ref<platform::cdp::json::string_t&>() = script.Text();
        connection.SendWiped("Runtime.evaluate", std::move(params), "session-1");
        // The peer got the whole command, secret included (read into a buffer on the stack).
        char received[512] = {};
        std::size_t size = 0;
        while (size < sizeof received && ::read(toPeer[0], received + size, 1) == 1 && received[size] != '\0') ++size;
        EXPECT_NE(::memmem(received, size, kSecret, sizeof kSecret - 1), nullptr);
        EXPECT_NE(::memmem(received, size, "\"sessionId\":\"session-1\"", 23), nullptr);
        platform::SecureZero(received, sizeof received);
        ::close(fromPeer[1]);
    }
    ::close(toPeer[0]);
    EXPECT_EQ(watch.Found(), 0) << "a freed block still held the secret";
}

TEST(ScriptWiping, AScriptRunInAPageLeavesNoCopyInTheRuntime) {
    LORIVAN_SKIP_UNDER_ASAN();
    TBrowserSession session;
    ASSERT_TRUE(session.LoadAndWait(TRuntimeWorld::Get().ServerOrigin() + "/page"));
    {
        TWatch watch;
        {
            TWipedText script = ScriptWithSecret();
            session.Browser()->MainFrame()->ExecuteJavaScript(script.Text(), "https://login.invalid/", 0);
        }
        // The script ran in the page (so the runtime is done with it).
        ASSERT_TRUE(session.WaitForScript("document.title === 'ran " + std::to_string(sizeof kSecret - 1) + "'"));
        EXPECT_EQ(watch.Found(), 0) << "a freed block still held the secret";
    }
}

}  // namespace
}  // namespace lorivan::tests
