// The store client against the scripted store over real pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "offline/StoreContract.h"
#include "offline/StoreThread.h"
#include "tests/hub/ReplyCollector.h"
#include "tests/seams/Seams.h"

namespace lorivan::hubtest {
namespace {

using namespace std::chrono_literals;
using offline::TStoreThread;
using Clock = std::chrono::steady_clock;

std::string ScriptedStorePath() {
    const char* bin = std::getenv("LORIVAN_BIN_DIR");
#ifdef _WIN32
    return std::string(bin ? bin : ".") + "/ScriptedStore.exe";
#else
    return std::string(bin ? bin : ".") + "/ScriptedStore";
#endif
}

class StoreThreadProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(ScriptedStorePath())) << ScriptedStorePath();
        Client = std::make_unique<TStoreThread>(*Launcher, ScriptedStorePath());
        Client->Start();
    }

    // Sends and waits for the reply of one request.
    std::string RoundTrip(const std::string& packet) {
        TReplyCollector one;
        EXPECT_TRUE(Client->Send(packet, one.Callback()));
        EXPECT_TRUE(one.WaitFor(1)) << "no reply to " << packet;
        return one.At(0);
    }

    // This system's pipes: the same tests run on Linux and, under Wine, on Windows.
    std::unique_ptr<platform::IProcessLauncher> Launcher = tests::NewProcessLauncher();
    std::unique_ptr<TStoreThread> Client;
};

TEST_F(StoreThreadProcess, EchoesFramesAndKeepsOneProcessAcrossRequests) {
    const std::string packet = "RPC|{TOKEN}|0|shell|scope|https://mail.example|{\"v\":1,\"x\":\"žluťoučký | kůň\"}";
    const std::string first = RoundTrip(packet);
    EXPECT_EQ(first.substr(first.find(";n=")), ";n=1;" + packet);
    const std::string second = RoundTrip("second");
    EXPECT_EQ(EchoPid(first), EchoPid(second));
    EXPECT_NE(second.find(";n=2;second"), std::string::npos);
}

TEST_F(StoreThreadProcess, StoreRunsInItsOwnFolder) {
    const std::string reply = RoundTrip("cue:cwd");
    ASSERT_EQ(reply.substr(0, 1), "|");
    EXPECT_TRUE(std::filesystem::equivalent(reply.substr(1),
                                            std::filesystem::path(ScriptedStorePath()).parent_path()))
        << reply;
}

TEST_F(StoreThreadProcess, ReplyLengthBoundsAreInclusive) {
    EXPECT_EQ(RoundTrip("cue:reply:x"), "x");
    const std::string largest = RoundTrip("cue:big:67108864");
    EXPECT_EQ(largest.size(), 67108864u);
    EXPECT_EQ(largest.front(), '|');
}

// Every fault ends that request with "lock|" and stops the process; the next request
// starts a fresh one and works.
TEST_F(StoreThreadProcess, EveryFaultYieldsLockAndAFreshProcess) {
    const char* faults[] = {"cue:zero",    "cue:negative", "cue:oversize", "cue:half",
                            "cue:exitmid", "cue:exit",     "cue:garbage",  "cue:stderr"};
    std::string before = EchoPid(RoundTrip("hello"));
    ASSERT_FALSE(before.empty());
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(RoundTrip(std::string("RPC|t|0|web|s|o|") + fault), "lock|");
        const std::string after = EchoPid(RoundTrip("hello again"));
        ASSERT_FALSE(after.empty());
        EXPECT_NE(after, before) << "the failed process was reused";
        before = after;
    }
}

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
bool Ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name = text.rfind(')');
    return text.empty() || (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'Z');
}

// A store that ended after its last answer: the next request writes into a pipe nobody
// reads. That request gets "lock|" (the host lives on), and the one after it a new store.
TEST_F(StoreThreadProcess, StoreGoneBetweenRequestsYieldsLockThenAFreshProcess) {
    const std::string before = EchoPid(RoundTrip("cue:bye"));
    ASSERT_FALSE(before.empty());
    // The store has left (its pipes closed with it) before the next request.
    for (int i = 0; i < 500 && !Ended(before); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Ended(before));
    EXPECT_EQ(RoundTrip("into the void"), "lock|");
    const std::string after = EchoPid(RoundTrip("hello"));
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after, before);
}

TEST_F(StoreThreadProcess, FailedFireAndForgetRequestStillStopsTheProcess) {
    const std::string before = EchoPid(RoundTrip("hello"));
    ASSERT_TRUE(Client->Send("cue:zero", nullptr));
    const std::string after = EchoPid(RoundTrip("hello"));
    EXPECT_NE(before, after);
}

TEST_F(StoreThreadProcess, QueueRefusesAtOnceWhenFullWhileALongRequestRuns) {
    TReplyCollector replies;
    ASSERT_TRUE(Client->Send("cue:slow:1500", replies.Callback()));
    // Wait until the worker has taken the long request out of the queue.
    for (int i = 0; i < 200 && Client->QueuedCount() != 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Client->QueuedCount(), 0u);

    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(Client->Send("queued " + std::to_string(i), replies.Callback())) << i;
    bool refusedCalled = false;
    EXPECT_FALSE(Client->Send("one too many", [&](const std::string&) { refusedCalled = true; }));
    EXPECT_EQ(replies.Count(), 0u) << "the long request should still be running";

    ASSERT_TRUE(replies.WaitFor(513, 60s));
    const auto all = replies.Replies();
    EXPECT_NE(all[0].find("cue:slow:1500"), std::string::npos);
    for (int i = 0; i < 512; ++i)
        EXPECT_NE(all[i + 1].find(";queued " + std::to_string(i)), std::string::npos) << i;
    EXPECT_FALSE(refusedCalled);
    // Room again once the queue drained.
    EXPECT_EQ(RoundTrip("after").find("|pid="), 0u);
}

TEST(StoreThreadStart, MissingExecutableYieldsLockEveryTime) {
    const auto launcher = tests::NewProcessLauncher();
    TStoreThread client(*launcher, "/nonexistent/folder/LorivanStore");
    client.Start();
    TReplyCollector replies;
    ASSERT_TRUE(client.Send("one", replies.Callback()));
    ASSERT_TRUE(client.Send("two", replies.Callback()));
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_EQ(replies.At(0), "lock|");
    EXPECT_EQ(replies.At(1), "lock|");
}

// Destroying the client while the store sits on a request returns after the 1200 ms wait
// plus the store's exit; neither the waiting request nor the queued ones get a reply.
TEST(StoreThreadDestroy, SilentStoreIsCancelledAndNoCallbackRuns) {
    const auto launcher = tests::NewProcessLauncher();
    auto client = std::make_unique<TStoreThread>(*launcher, ScriptedStorePath());
    client->Start();
    TReplyCollector warmUp;
    ASSERT_TRUE(client->Send("warm up", warmUp.Callback()));
    ASSERT_TRUE(warmUp.WaitFor(1));

    TReplyCollector late;
    ASSERT_TRUE(client->Send("cue:silent", late.Callback()));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Send("queued", late.Callback()));
    // The worker has taken the silent request to the store; the others wait in the queue.
    for (int i = 0; i < 500 && client->QueuedCount() != 5; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(client->QueuedCount(), 5u);

    const auto start = Clock::now();
    client.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("destroy with a silent store took %lld ms\n",
                static_cast<long long>(elapsed.count()));
    EXPECT_GE(elapsed.count(), TStoreThread::kDestroyWaitMs - 50);
    EXPECT_LT(elapsed.count(),
              TStoreThread::kDestroyWaitMs + TStoreThread::kProcessExitWaitMs + 2000);
    // Replies run on the client's worker, which the destructor has joined: none can follow.
    EXPECT_EQ(late.Count(), 0u);
}

// A store that ignores the end of its input is waited for (at most 3000 ms), never killed.
TEST(StoreThreadDestroy, DeafStoreIsWaitedForNotKilled) {
    const auto launcher = tests::NewProcessLauncher();
    auto client = std::make_unique<TStoreThread>(*launcher, ScriptedStorePath());
    client->Start();
    TReplyCollector replies;
    ASSERT_TRUE(client->Send("cue:deaf:2500", replies.Callback()));
    // The worker has taken the request to the store.
    for (int i = 0; i < 500 && client->QueuedCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(client->QueuedCount(), 0u);
    const auto start = Clock::now();
    client.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("destroy with a deaf store took %lld ms\n", static_cast<long long>(elapsed.count()));
    // The store leaves by itself 2500 ms after it got the request: waiting for it, rather than
    // killing it, makes the destroy last until then.
    EXPECT_GE(elapsed.count(), 2000);
    EXPECT_EQ(replies.Count(), 0u);
}

TEST(StoreThreadDestroy, IdleClientStopsPromptly) {
    const auto launcher = tests::NewProcessLauncher();
    auto client = std::make_unique<TStoreThread>(*launcher, ScriptedStorePath());
    client->Start();
    TReplyCollector replies;
    ASSERT_TRUE(client->Send("hello", replies.Callback()));
    ASSERT_TRUE(replies.WaitFor(1));
    const auto start = Clock::now();
    client.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The worker notices termination within one pop wait; no cancel is needed.
    EXPECT_LT(elapsed.count(), TStoreThread::kDestroyWaitMs);
}

}  // namespace
}  // namespace lorivan::hubtest
