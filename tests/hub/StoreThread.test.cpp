// The store client on a fake process: start on first use, framing, failures, stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "offline/StoreContract.h"
#include "offline/StoreThread.h"
#include "platform/Types.h"
#include "tests/fakes/FakeSystem.h"
#include "tests/hub/ReplyCollector.h"

namespace lorivan::hubtest {
namespace {

using namespace std::chrono_literals;
using offline::TStoreThread;

// What every fake process did, kept by the launcher.
struct TProcessLog {
    // The client's worker thread and the test thread both use this log. The mutex is not
    // recursive, so code that holds it must not call Add or Snapshot.
    std::mutex Lock;
    // One condition serves new calls, new output and cancellation alike, so waiters need a
    // predicate and notifiers wake all of them.
    std::condition_variable Changed;
    std::vector<std::string> Calls;     // "start <exe> <folder>", "write", "close-input", ...
    std::vector<std::string> Written;   // raw bytes of each write
    // A chunk equal to "<eof>" stands for the end of the stream. Chunks left over by one process
    // are read by the next.
    std::deque<std::string> Output;     // bytes the fake store will answer, by read
    // Never reset: after a cancel no later read blocks.
    bool Cancelled = false;
    // How many of the coming starts still have to fail.
    int FailStarts = 0;

    void Add(std::string call) {
        std::lock_guard lock(Lock);
        Calls.push_back(std::move(call));
        Changed.notify_all();
    }
    std::vector<std::string> Snapshot() {
        std::lock_guard lock(Lock);
        return Calls;
    }
};

// Has no state of its own beyond the shared log, so a restarted process carries on with the same
// scripted output.
class TFakeProcess final : public platform::IPipeProcess {
public:
    explicit TFakeProcess(std::shared_ptr<TProcessLog> log) : FLog(std::move(log)) {}
    void Write(const void* data, std::size_t size) override {
        std::lock_guard lock(FLog->Lock);
        FLog->Written.emplace_back(static_cast<const char*>(data), size);
        FLog->Calls.push_back("write");
        FLog->Changed.notify_all();
    }
    // Gives at most `size` bytes of the front chunk, as a pipe may return less than was asked for.
    // With a chunk of 2 bytes, a request for 4 returns 2.
    std::size_t Read(void* data, std::size_t size) override {
        std::unique_lock lock(FLog->Lock);
        // Logged before the wait, so a test that sees "read" knows the worker has come this far
        // even if no answer follows.
        FLog->Calls.push_back("read");
        FLog->Changed.notify_all();
        // A read with nothing scripted blocks like a silent store, until cancelled.
        FLog->Changed.wait(lock, [&] { return !FLog->Output.empty() || FLog->Cancelled; });
        // Woken with nothing to give means cancelled. Output that is still scripted is served even
        // after a cancel.
        if (FLog->Output.empty()) throw platform::TSystemError("cancelled");
        std::string& chunk = FLog->Output.front();
        if (chunk == "<eof>") {
            FLog->Output.pop_front();
            return 0;
        }
        const std::size_t n = std::min(size, chunk.size());
        std::memcpy(data, chunk.data(), n);
        // The unread rest stays at the front for the next read.
        chunk.erase(0, n);
        if (chunk.empty()) FLog->Output.pop_front();
        return n;
    }
    void CancelIo() override {
        std::lock_guard lock(FLog->Lock);
        FLog->Cancelled = true;
        FLog->Calls.push_back("cancel");
        FLog->Changed.notify_all();
    }
    void CloseInput() override { FLog->Add("close-input"); }
    void CloseOutput() override { FLog->Add("close-output"); }
    // Reports the exit at once; the time-out is only logged, which lets tests check the limit
    // without waiting for it.
    bool WaitForExit(int timeoutMs) override {
        FLog->Add("wait " + std::to_string(timeoutMs));
        return true;
    }

private:
    std::shared_ptr<TProcessLog> FLog;
};

class TFakeLauncher final : public platform::IProcessLauncher {
public:
    explicit TFakeLauncher(std::shared_ptr<TProcessLog> log) : FLog(std::move(log)) {}
    std::unique_ptr<platform::IPipeProcess> Start(const std::string& executable,
                                                  const std::string& folder) override {
        // Logged before the failure check, so failed starts count as well. Add takes the lock
        // itself and therefore stays outside the block below.
        FLog->Add("start " + executable + " " + folder);
        {
            std::lock_guard lock(FLog->Lock);
            if (FLog->FailStarts > 0) {
                --FLog->FailStarts;
                throw platform::TSystemError("No such file or directory");
            }
        }
        return std::make_unique<TFakeProcess>(FLog);
    }

private:
    std::shared_ptr<TProcessLog> FLog;
};

// Uses the client's own encoder; the first test checks the bytes of a frame by hand.
std::string Frame(const std::string& text) { return offline::EncodeFrame(text); }

class StoreThreadFake : public ::testing::Test {
protected:
    void Script(std::initializer_list<std::string> chunks) {
        std::lock_guard lock(Log->Lock);
        for (const auto& c : chunks) Log->Output.push_back(c);
        Log->Changed.notify_all();
    }
    int Count(const std::string& call) {
        int n = 0;
        for (const auto& c : Log->Snapshot()) n += c == call;
        return n;
    }

    // Must be declared before Launcher, which is initialised from it.
    std::shared_ptr<TProcessLog> Log = std::make_shared<TProcessLog>();
    TFakeLauncher Launcher{Log};
};

TEST_F(StoreThreadFake, StartsTheStoreOnFirstUseInItsFolder) {
    TStoreThread client(Launcher, "/opt/lorivan/LorivanStore");
    client.Start();
    // Gives the worker time to start a process too early, if it were going to.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(Log->Snapshot().empty()) << "no process before the first request";

    Script({Frame("|one"), Frame("|two")});
    TReplyCollector replies;
    ASSERT_TRUE(client.Send("first", replies.Callback()));
    ASSERT_TRUE(client.Send("second", replies.Callback()));
    // The collector is destroyed before the client, so all replies have to be in before the test
    // ends.
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_EQ(replies.Replies(), (std::vector<std::string>{"|one", "|two"}));
    EXPECT_EQ(Count("start /opt/lorivan/LorivanStore /opt/lorivan"), 1);
    std::lock_guard lock(Log->Lock);
    // Two requests, two writes: length and text go out together.
    ASSERT_EQ(Log->Written.size(), 2u);
    // The size 4 is needed because the literal contains zero bytes. The length 5 comes as four
    // bytes, lowest first.
    EXPECT_EQ(Log->Written[0], std::string("\x05\x00\x00\x00", 4) + "first");
}

TEST_F(StoreThreadFake, DefaultExecutableSitsBesideTheHost) {
    fakes::TVirtualClock clock;
    fakes::TFakeSystem system(clock);
    system.SetApplicationFolder("/usr/lib/lorivan/");
    EXPECT_EQ(TStoreThread::DefaultExecutable(system), "/usr/lib/lorivan/LorivanStore");
}

TEST_F(StoreThreadFake, ReplyArrivingInPiecesIsReassembled) {
    TStoreThread client(Launcher, "/s/LorivanStore");
    client.Start();
    const std::string frame = Frame("|{\"long\":\"reply\"}");
    // The frame has 21 bytes, 4 of length and 17 of text. The pieces are 2, 5 and 14 bytes, so the
    // first cut falls inside the length and the second inside the text.
    Script({frame.substr(0, 2), frame.substr(2, 5), frame.substr(7)});
    TReplyCollector replies;
    ASSERT_TRUE(client.Send("x", replies.Callback()));
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.At(0), "|{\"long\":\"reply\"}");
}

TEST_F(StoreThreadFake, FailureStopsTheProcessWithoutKillingIt) {
    TStoreThread client(Launcher, "/s/LorivanStore");
    client.Start();
    // The first process meets the end of its output and fails "x"; the frame is left for the
    // process started for "y".
    Script({"<eof>", Frame("|fresh")});
    TReplyCollector replies;
    ASSERT_TRUE(client.Send("x", replies.Callback()));
    ASSERT_TRUE(client.Send("y", replies.Callback()));
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_EQ(replies.Replies(), (std::vector<std::string>{"lock|", "|fresh"}));
    const auto calls = Log->Snapshot();
    // Both pipes are closed before the wait, and the wait comes before the next start, so two
    // stores never overlap.
    const std::vector<std::string> expected = {"start /s/LorivanStore /s", "write", "read",
                                               "close-input", "close-output", "wait 3000",
                                               "start /s/LorivanStore /s", "write", "read"};
    // Only the first nine calls are compared, as the number of reads per reply is the client's
    // affair. Both replies are in, so there are at least nine.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 9), expected);
}

TEST_F(StoreThreadFake, FailedStartIsTriedAgainByTheNextRequest) {
    // Set without the lock, since no worker exists yet.
    Log->FailStarts = 1;
    TStoreThread client(Launcher, "/s/LorivanStore");
    client.Start();
    Script({Frame("|unread"), Frame("|ok")});
    TReplyCollector replies;
    ASSERT_TRUE(client.Send("x", replies.Callback()));
    // Without a callback the reply is still read and thrown away; otherwise "z" would receive
    // "|unread".
    ASSERT_TRUE(client.Send("y", nullptr));
    ASSERT_TRUE(client.Send("z", replies.Callback()));
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_EQ(replies.At(0), "lock|");
    EXPECT_EQ(replies.At(1), "|ok");
    EXPECT_EQ(Count("start /s/LorivanStore /s"), 2) << "one failed start, one that stayed up";
}

TEST_F(StoreThreadFake, DestroyCancelsABlockedReadAndDropsTheQueue) {
    auto client = std::make_unique<TStoreThread>(Launcher, "/s/LorivanStore");
    client->Start();
    TReplyCollector replies;
    ASSERT_TRUE(client->Send("silent", replies.Callback()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Send("queued", replies.Callback()));
    {
        std::unique_lock lock(Log->Lock);
        // Destroying before the worker reads could find "silent" still in the queue, and the test
        // would not exercise the cancel.
        Log->Changed.wait_for(lock, 5s, [&] {
            return std::find(Log->Calls.begin(), Log->Calls.end(), "read") != Log->Calls.end();
        });
    }
    // Nothing is scripted, so only a cancel can end the read and let the worker finish.
    client.reset();
    EXPECT_EQ(Count("cancel") >= 1, true);
    EXPECT_EQ(Count("wait 3000"), 1);
    EXPECT_EQ(Count("write"), 1) << "queued requests are dropped, not sent";
    EXPECT_EQ(replies.Count(), 0u);
}

TEST_F(StoreThreadFake, FullQueueRefusesWithoutCallingBack) {
    // Not started: nothing drains the queue.
    TStoreThread client(Launcher, "/s/LorivanStore");
    // A plain int is enough: without a worker no callback runs on another thread.
    int called = 0;
    for (std::size_t i = 0; i < TStoreThread::kQueueDepth; ++i)
        ASSERT_TRUE(client.Send("r", [&](const std::string&) { ++called; }));
    // The caller learns of the refusal from the return value alone.
    EXPECT_FALSE(client.Send("over", [&](const std::string&) { ++called; }));
    EXPECT_EQ(client.QueuedCount(), TStoreThread::kQueueDepth);
    EXPECT_EQ(called, 0);
}

}  // namespace
}  // namespace lorivan::hubtest
