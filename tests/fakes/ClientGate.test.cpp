// The door between a runtime's threads and a component's client: a client's destruction
// waits for an event running in it on another thread, and no event starts afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/ClientGate.h"
#include "tests/fakes/FakeRuntime.h"

namespace lorivan::fakes {
namespace {

using namespace std::chrono_literals;
using platform::TClientGate;
using platform::TClientPass;

// Generous bound for events that must happen; never a fixed wait for them.
constexpr auto kBound = 10s;

TEST(ClientGate, PassesWhileOpenNestsOnOneThreadAndRefusesOnceClosed) {
    TClientGate gate;
    {
        TClientPass outer(&gate);
        ASSERT_TRUE(outer);
        // The refusal tests further down must start with no pass held, so the inner block ends
        // both of these first.
        TClientPass inner(&gate);  // an event that causes another one on the same thread
        EXPECT_TRUE(inner);
    }
    TClientPass none(nullptr);
    EXPECT_FALSE(none) << "without a component nothing is delivered";
    // Nobody is inside by now, so this close has nothing to wait for.
    gate.Close();
    EXPECT_FALSE(gate.IsOpen());
    TClientPass late(&gate);
    EXPECT_FALSE(late);
}

TEST(ClientGate, ClosingFromInsideAnEventOnTheSameThreadDoesNotWaitForItself) {
    TClientGate gate;
    // The pass and the close share this one thread, so the thread inside the gate is the very one
    // that closes it.
    auto done = std::async(std::launch::async, [&] {
        TClientPass pass(&gate);
        gate.Close();  // a client destroyed from within its own event
        // Closing revokes no pass already held: this one was taken while the gate was open and
        // must still read as true.
        return static_cast<bool>(pass);
    });
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(ClientGate, ClosingWaitsForEventsUnderWayOnOtherThreadsThenRefusesNewOnes) {
    TClientGate gate;
    // The two promises fix the order: entered tells that the pass is held, and release lets its
    // holder go.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> leftDelivery{false};
    std::thread io([&] {
        TClientPass pass(&gate);
        entered.set_value();
        releaseFuture.wait();
        // Set while the pass is still held, so a close that truly waited must read true
        // afterwards.
        leftDelivery = true;
    });
    // Without this wait the close could run before the other thread had its pass, and would then
    // find an empty gate.
    entered.get_future().wait();
    auto closing = std::async(std::launch::async, [&] {
        gate.Close();
        return leftDelivery.load();
    });
    // The close cannot finish while the other thread is inside.
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(closing.get()) << "the close returned before the event had finished";
    io.join();
    TClientPass late(&gate);
    EXPECT_FALSE(late);
}

// A client whose resource event blocks until released, as a hub serving a big file would.
class TSlowClient final : public platform::IBrowserClient {
public:
    // A promise can be set once, so one client can take a single resource event; a second would
    // throw.
    std::promise<void> Entered;
    // Must be assigned before a resource event arrives, because waiting on an empty shared future
    // is undefined.
    std::shared_future<void> Release;
    std::atomic<bool> Destroyed{false};
    std::atomic<bool> UsedAfterDestruction{false};
    std::atomic<int> Events{0};

    std::optional<platform::TResourceResponse> OnGetResourceHandler(
        const BrowserPtr&, const FramePtr&, const platform::TResourceRequest&) override {
        ++Events;
        Entered.set_value();
        Release.wait();
        // Looked at after the wait, since the destruction under test is attempted while the event
        // is blocked.
        if (Destroyed) UsedAfterDestruction = true;
        return std::nullopt;
    }
    void OnTitleChange(const BrowserPtr&, const std::string&) override {
        ++Events;
        if (Destroyed) UsedAfterDestruction = true;
    }
};

TEST(ClientGate, FakeComponentDestructionWaitsForAnIoEventAndDeliversNothingAfter) {
    TFakeRuntime runtime;
    TSlowClient client;
    std::promise<void> release;
    client.Release = release.get_future().share();
    auto component = runtime.CreateComponent(client);
    auto* fake = static_cast<TFakeComponent*>(component.get());
    ASSERT_TRUE(fake->CreateBrowser({}));
    // The browser is registered by a queued task; without this drain, firing an event at its id
    // would throw.
    runtime.RunPendingTasks();
    const BrowserId id = fake->OwnBrowser()->Identifier();
    const FramePtr frame = fake->OwnBrowser()->MainFrame();

    std::thread io([&] { fake->FireGetResourceHandler(id, frame, {1, "https://posta.example.cz/ps/"}); });
    client.Entered.get_future().wait();
    auto destroyed = std::async(std::launch::async, [&] {
        // The flag is raised after the reset returns, so an event that still sees it set has
        // outlived its component.
        component.reset();
        client.Destroyed = true;
    });
    EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout) << "destruction did not wait";
    release.set_value();
    ASSERT_EQ(destroyed.wait_for(kBound), std::future_status::ready);
    io.join();
    EXPECT_FALSE(client.UsedAfterDestruction);
    // This client counts resource and title events, not the creation of the browser, so the one is
    // the blocked resource request.
    EXPECT_EQ(client.Events, 1);
}

TEST(ClientGate, StoppedFakeComponentDeliversNoEventsButKeepsItsBrowsers) {
    TFakeRuntime runtime;
    TSlowClient client;
    auto component = runtime.CreateComponent(client);
    auto* fake = static_cast<TFakeComponent*>(component.get());
    ASSERT_TRUE(fake->CreateBrowser({}));
    runtime.RunPendingTasks();
    const BrowserId id = fake->OwnBrowser()->Identifier();
    fake->FireTitleChange(id, "Doručená pošta");
    EXPECT_EQ(client.Events, 1);
    component->StopEvents();
    EXPECT_TRUE(fake->EventsStopped());
    // The browser is still registered, so it is the stopped component that drops this title, and
    // the count stays at 1.
    fake->FireTitleChange(id, "Odeslaná pošta");
    fake->OwnBrowser()->CloseBrowser();
    runtime.RunPendingTasks();
    EXPECT_EQ(client.Events, 1) << "an event reached a stopped client";
}

}  // namespace
}  // namespace lorivan::fakes
