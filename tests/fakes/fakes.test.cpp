// The fakes are used by every logic test, so their own behaviour is pinned down here.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/FakeRuntime.h"
#include "tests/fakes/FakeSystem.h"
#include "tests/fakes/FakeToolkit.h"

namespace lorivan::fakes {
namespace {

using platform::TMessageButtons;
using platform::TMessageKind;
using platform::TMessageResult;

// The action b runs at 1010 and schedules nested 5 ms later, at 1015. That is still inside the
// window ending at 1025, so the AdvanceBy already under way runs it too: a, b and nested make 3.
TEST(VirtualClock, RunsDueActionsInTimeThenSchedulingOrder) {
    TVirtualClock clock(1000);
    std::vector<std::string> ran;
    clock.Schedule(1030, [&] { ran.push_back("c@" + std::to_string(clock.Now())); });
    clock.Schedule(1010, [&] { ran.push_back("a@" + std::to_string(clock.Now())); });
    clock.Schedule(1010, [&] {
        ran.push_back("b@" + std::to_string(clock.Now()));
        clock.ScheduleIn(5, [&] { ran.push_back("nested@" + std::to_string(clock.Now())); });
    });
    const auto cancelled = clock.Schedule(1020, [&] { ran.push_back("cancelled"); });
    clock.Cancel(cancelled);
    EXPECT_EQ(clock.AdvanceBy(25), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"a@1010", "b@1010", "nested@1015"}));
    // The last action ran at 1015, yet the clock ends at 1025: after the loop the remaining time
    // is added even though nothing is due there.
    EXPECT_EQ(clock.Now(), 1025u);
    EXPECT_EQ(clock.NextDue(), 1030u);
    EXPECT_EQ(clock.AdvanceBy(5), 1);
    EXPECT_EQ(ran.back(), "c@1030");
}

// Records form events for the tests. OnMessage logs before it calls OnEach, so a hook that posts
// or closes acts when its own message is already in the list. AllowClose is the owner's answer to
// a close request.
struct TRecordingEvents : platform::IFormEvents {
    std::vector<uint32_t> Messages;
    std::function<void(uint32_t)> OnEach;
    bool AllowClose = true;
    int Closed = 0, Shown = 0;
    void OnMessage(uint32_t message, intptr_t, intptr_t) override {
        Messages.push_back(message);
        if (OnEach) OnEach(message);
    }
    bool OnCloseQuery() override { return AllowClose; }
    void OnClose() override { ++Closed; }
    void OnShow() override { ++Shown; }
};

// Member order matters here: each member uses those above it. The clock must exist before the
// toolkit and Events before the form, and destruction runs the other way, so the form goes first.
class FakeToolkitTest : public ::testing::Test {
protected:
    TVirtualClock Clock;
    TFakeToolkit Toolkit{Clock};
    TRecordingEvents Events;
    std::unique_ptr<platform::IMainForm> FormOwner =
        Toolkit.CreateMainForm(Events, 1100, 740, 360, 260, "Lorivan CEF");
    // Dereferences the form that the toolkit has just made, so this must stay below FormOwner.
    TFakeMainForm& Form = *Toolkit.Form();
};

TEST_F(FakeToolkitTest, TimersTickOnTheVirtualClockAndRestartWhenRetuned) {
    int fast = 0, slow = 0;
    auto a = Form.CreateTimer(40, true, [&] { ++fast; });
    auto b = Form.CreateTimer(1500, false, [&] { ++slow; });
    Toolkit.AdvanceBy(39);
    EXPECT_EQ(fast, 0);
    Toolkit.AdvanceBy(1);
    EXPECT_EQ(fast, 1);
    // The clock stands 40 ms after the start and moves to 160, so the ticks at 80, 120 and 160
    // raise the count from 1 to 4.
    Toolkit.AdvanceBy(120);
    EXPECT_EQ(fast, 4);
    EXPECT_EQ(slow, 0) << "a timer created disabled stays quiet";

    // Enabled at 160 ms and retuned at 1160 ms, the slow timer is next due at 2660. Had the
    // interval not restarted, it would have ticked at 1660, well inside the 1499 ms step below.
    b->SetEnabled(true);
    Toolkit.AdvanceBy(1000);
    b->SetInterval(1500);  // retuning a running timer starts its interval again
    Toolkit.AdvanceBy(1499);
    EXPECT_EQ(slow, 0);
    Toolkit.AdvanceBy(1);
    EXPECT_EQ(slow, 1);

    ASSERT_EQ(Form.Timers().size(), 2u);
    // These two report what CreateTimer was given. The second timer has been enabled since, yet
    // InitiallyEnabled is still false.
    EXPECT_EQ(Form.Timers()[1]->InitialInterval(), 1500);
    EXPECT_FALSE(Form.Timers()[1]->InitiallyEnabled());
}

TEST_F(FakeToolkitTest, TimerHandlersMayStopOrDestroyTheirTimer) {
    int stops = 0;
    std::unique_ptr<platform::IWindowTimer> once;
    // The handler captures the pointer by reference because `once` is assigned only after
    // CreateTimer returns. No tick can come before that, since time moves only in AdvanceBy.
    once = Form.CreateTimer(10, true, [&] { once->SetEnabled(false); ++stops; });
    std::unique_ptr<platform::IWindowTimer> doomed;
    int doomedTicks = 0;
    // The count goes up before reset, so that the handler reads none of its captures after its
    // timer is gone.
    doomed = Form.CreateTimer(10, true, [&] { ++doomedTicks; doomed.reset(); });
    Toolkit.AdvanceBy(100);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(doomedTicks, 1);
    // The stopped timer is still listed by the form while the destroyed one has left the list.
    // Neither may leave an event behind in the clock, although 100 ms would have had room for ten
    // ticks each.
    EXPECT_EQ(Form.Timers().size(), 1u);
    EXPECT_EQ(Clock.PendingCount(), 0u);
}

TEST_F(FakeToolkitTest, PostedMessagesWaitUntilDeliveredAndKeepTheirOrder) {
    Events.OnEach = [&](uint32_t message) {
        // Message 3 is posted while 1 is being delivered. It queues behind 2 and is still handled
        // by the same DeliverPostedMessages call, which therefore returns 3 rather than 2.
        if (message == 1) Form.PostMessage(3);
    };
    std::thread other([&] { Form.PostMessage(1, 7, 8); });
    // Joining before the next post fixes the order 1, 2 and means that the list is read below with
    // no other thread posting.
    other.join();
    Form.PostMessage(2);
    EXPECT_TRUE(Events.Messages.empty());
    ASSERT_EQ(Form.PendingMessages().size(), 2u);
    EXPECT_EQ(Form.PendingMessages()[0], (TPostedMessage{1, 7, 8}));
    EXPECT_EQ(Form.DeliverPostedMessages(), 3);
    EXPECT_EQ(Events.Messages, (std::vector<uint32_t>{1, 2, 3}));
    // The count covers messages already delivered, as the queue has been emptied by now.
    EXPECT_EQ(Form.CountPosted(3), 1);
}

TEST_F(FakeToolkitTest, MessageBoxesRecordWhatWasAskedAndAnswerAsScripted) {
    // With no answer queued, the box returns the result passed as its last argument.
    EXPECT_EQ(Form.MessageBox(TMessageKind::mkWarning, "Ukončit?", TMessageButtons::mbYesNo,
                              TMessageResult::mrNo),
              TMessageResult::mrNo);
    // A queued answer wins over the passed default and serves one box only: the second call gets
    // mrYes instead of mrNo, and the third is back to its own default, mrOk.
    Form.QueueAnswer(TMessageResult::mrYes);
    EXPECT_EQ(Form.MessageBox(TMessageKind::mkConfirmation, "Znovu?", TMessageButtons::mbYesNo,
                              TMessageResult::mrNo),
              TMessageResult::mrYes);
    EXPECT_EQ(Form.MessageBox(TMessageKind::mkError, "Chyba", TMessageButtons::mbOk,
                              TMessageResult::mrOk),
              TMessageResult::mrOk);
    ASSERT_EQ(Form.MessageBoxes().size(), 3u);
    EXPECT_EQ(Form.MessageBoxes()[0].Text, "Ukončit?");
    EXPECT_EQ(Form.MessageBoxes()[1].Answer, TMessageResult::mrYes);
    EXPECT_EQ(Form.MessageBoxes()[2].Kind, TMessageKind::mkError);
}

TEST_F(FakeToolkitTest, CloseAsksTheOwnerAndRunStopsWithTheForm) {
    Form.Show();
    // A refused close must change nothing: the form stays open and visible, and OnClose is not
    // called, which is why Events.Closed is 1 and not 2 at the end.
    Events.AllowClose = false;
    Form.Close();
    EXPECT_FALSE(Form.Closed());
    EXPECT_TRUE(Form.Visible());
    Events.AllowClose = true;
    // Closing from within the handler of message 9 is what ends Run. The message is logged before
    // the hook runs, so 9 appears in the list and 10 does not.
    Events.OnEach = [&](uint32_t) { Form.Close(); };
    Form.PostMessage(9);
    Form.PostMessage(10);  // never delivered: the form closed first
    EXPECT_EQ(Toolkit.Run(), 0);
    EXPECT_TRUE(Form.Closed());
    EXPECT_EQ(Events.Closed, 1);
    EXPECT_EQ(Events.Shown, 1);
    EXPECT_EQ(Events.Messages, (std::vector<uint32_t>{9}));
}

TEST_F(FakeToolkitTest, ClientAlignedHostsFollowTheFormAndReportResizes) {
    // The first argument makes the host follow the client area, so the empty rectangle passed here
    // gives way to the form's 1100 by 740. The other host keeps the rectangle it was given.
    auto host = Form.CreateBrowserHost(true, {}, false);
    auto fixed = Form.CreateBrowserHost(false, {0, 0, 1024, 720}, false);
    std::vector<platform::TRect> seen;
    host->SetOnResize([&](const platform::TRect& r) { seen.push_back(r); });
    EXPECT_EQ(host->ClientRect(), (platform::TRect{0, 0, 1100, 740}));
    EXPECT_NE(host->Handle(), fixed->Handle());
    Form.ResizeClient(800, 600);
    // One entry means that setting the callback reports nothing by itself; only the actual resize
    // does.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (platform::TRect{0, 0, 800, 600}));
    EXPECT_EQ(fixed->ClientRect(), (platform::TRect{0, 0, 1024, 720}));
    // Destroying the host takes it off the form's list and adds to HostsDestroyed, which lets a
    // test tell a destroyed host from one never created.
    host.reset();
    EXPECT_EQ(Form.Hosts().size(), 1u);
    EXPECT_EQ(Form.HostsDestroyed(), 1);
}

// Writes browser events as text lines, so a test can compare their whole order at once. A
// component needs its client first, so the test fills in both pointers afterwards: Runtime before
// any creation is delivered, Component before any browser closes.
struct TRecordingClient : platform::IBrowserClient {
    std::vector<std::string> Log;
    TFakeRuntime* Runtime = nullptr;
    platform::IBrowserComponent* Component = nullptr;
    void OnAfterCreated(const BrowserPtr& b) override {
        Log.push_back("created " + std::to_string(b->Identifier()) +
                      (b->IsPopup() ? " popup" : "") + (Runtime->OnUiThread() ? " ui" : ""));
    }
    void OnBeforeClose(const BrowserPtr& b) override {
        // The count is read inside the callback to pin down that the closing browser has already
        // been taken out: with two open, the lines say 1 left and then 0 left.
        Log.push_back("closing " + std::to_string(b->Identifier()) + " left " +
                      std::to_string(Component->BrowserCount()));
    }
    void OnTitleChange(const BrowserPtr&, const std::string& title) override {
        Log.push_back("title " + title);
    }
    bool OnBeforePopup(const BrowserPtr&, const FramePtr&, const platform::TPopupRequest& r,
                       platform::TPopupWindow& window) override {
        window.Title = "detail";
        // True refuses the popup. The title is set in either case, but it matters only when the
        // popup goes ahead.
        return r.TargetUrl.find("refuse") != std::string::npos;
    }
};

platform::TPopupRequest PopupTo(int id, std::string url) {
    platform::TPopupRequest request;
    request.PopupId = id;
    request.TargetUrl = std::move(url);
    return request;
}

TEST(FakeRuntime, RefusesCreationsAsToldThenDeliversCreationOnTheUiQueue) {
    TFakeRuntime runtime;
    TRecordingClient client;
    client.Runtime = &runtime;
    auto component = runtime.CreateComponent(client);
    client.Component = component.get();
    auto& fake = *runtime.ComponentOf(client);

    // The next two creations are refused and the third is accepted, after which no refusals are
    // left.
    runtime.RefuseCreations(2);
    platform::TCreateBrowserParams params;
    params.Parent = 0x42;
    EXPECT_FALSE(component->CreateBrowser(params));
    EXPECT_FALSE(component->CreateBrowser(params));
    EXPECT_TRUE(component->CreateBrowser(params));
    EXPECT_EQ(runtime.CreationsRefused(), 2);
    EXPECT_TRUE(client.Log.empty()) << "nothing arrives until the UI queue is drained";
    EXPECT_FALSE(runtime.OnUiThread());
    // The accepted creation is the only task queued; the refused ones leave none. The callback
    // runs with OnUiThread true, hence the "ui" in the log, though the thread is still the test's
    // own.
    EXPECT_EQ(runtime.RunPendingTasks(), 1);
    ASSERT_EQ(client.Log, (std::vector<std::string>{"created 1 ui"}));
    EXPECT_TRUE(component->IsOwnBrowser(1));
    EXPECT_EQ(component->FindBrowser(1)->HostWindow(), 0x42u);

    // A runtime that is not ready refuses without drawing on the refusal count. The attempt is
    // recorded all the same, which makes four: two refused, one accepted and this one.
    runtime.SetReady(false);
    EXPECT_FALSE(component->CreateBrowser(params));
    EXPECT_EQ(runtime.RefusalsLeft(), 0);
    EXPECT_EQ(fake.CreationAttempts().size(), 4u);

    fake.FireTitleChange(1, "Pošta");
    auto popup = fake.OpenPopup(1, fake.Browser(1)->Main(), PopupTo(7, "https://x/detail"));
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->Title, "detail");
    // The refused popup creates no browser, so the count below is 2: the first browser and the
    // popup that was let through.
    EXPECT_FALSE(fake.OpenPopup(1, nullptr, PopupTo(8, "https://x/refuse")));
    runtime.RunPendingTasks();
    EXPECT_EQ(component->BrowserCount(), 2);
    EXPECT_EQ(component->FindBrowser(2)->OpenerId(), 1);
    // A popup can be found and is counted by the component, but is not one of its own browsers;
    // only browser 1, made through CreateBrowser, is.
    EXPECT_FALSE(component->IsOwnBrowser(2));

    component->CloseAllBrowsers();
    EXPECT_EQ(component->BrowserCount(), 2) << "closing completes on the UI queue";
    runtime.RunPendingTasks();
    EXPECT_EQ(component->BrowserCount(), 0);
    EXPECT_EQ(client.Log, (std::vector<std::string>{"created 1 ui", "title Pošta",
                                                    "created 2 popup ui", "closing 1 left 1",
                                                    "closing 2 left 0"}));
}

TEST(FakeRuntime, RecordsScriptsUrlsHookScriptsAndRunsDelayedTasksWhenDue) {
    TVirtualClock clock;
    TFakeRuntime runtime(clock);
    TRecordingClient client;
    client.Runtime = &runtime;
    auto component = runtime.CreateComponent(client);
    client.Component = component.get();
    ASSERT_TRUE(component->CreateBrowser({}));
    runtime.RunPendingTasks();
    auto browser = runtime.FindAnyBrowser(1);
    ASSERT_TRUE(browser);
    browser->LoadUrl("https://mail.example/ps/");
    browser->MainFrame()->ExecuteJavaScript("go()", "https://mail.example/ps/", 1);
    auto child = browser->AddFrame("https://mail.example/ps/frame");
    child->ExecuteJavaScript("inner()", "", 0);
    EXPECT_EQ(browser->LoadedUrls(), (std::vector<std::string>{"https://mail.example/ps/"}));
    EXPECT_EQ(browser->MainFrame()->Url(), "https://mail.example/ps/");
    // The runtime gathers scripts from all frames in the order they were run, so index 1 is the
    // child's. The frame's own list holds just its own, hence 1 for the main frame.
    ASSERT_EQ(runtime.ExecutedScripts().size(), 2u);
    EXPECT_EQ(runtime.ExecutedScripts()[1].FrameId, child->Identifier());
    EXPECT_EQ(browser->Main()->Scripts().size(), 1u);

    runtime.SetRendererHook([](platform::IRendererContext& context) {
        context.AddScript("first " + std::to_string(context.Browser()));
        context.AddScript("second");
    });
    // The hook is run for browser id 5, which was never created here; the id is simply handed to
    // the context.
    EXPECT_EQ(runtime.RunRendererHook(5), (std::vector<std::string>{"first 5", "second"}));
    // One entry for the run, not one for each of the two scripts it added.
    EXPECT_EQ(runtime.RendererScripts().size(), 1u);
    EXPECT_EQ(runtime.InterceptedUrlPatterns(), (std::vector<std::string>{"*"}));
    // Setting the patterns replaces the initial "*" instead of adding to it.
    runtime.SetInterceptedUrlPatterns({"https://mail.example/*"});
    EXPECT_EQ(runtime.InterceptedUrlPatterns(), (std::vector<std::string>{"https://mail.example/*"}));

    int ran = 0;
    // Adding 100 when the task runs off the UI queue makes the final check of 1 test the thread as
    // well as the number of runs.
    runtime.PostDelayedTask([&] { ran += runtime.OnUiThread() ? 1 : 100; }, 40);
    clock.AdvanceBy(39);
    EXPECT_EQ(runtime.RunPendingTasks(), 0);
    // Two steps are needed: at 40 ms the clock only makes the task ready, and RunPendingTasks then
    // runs it.
    clock.AdvanceBy(1);
    EXPECT_EQ(ran, 0) << "a due task still waits for the UI queue";
    EXPECT_EQ(runtime.RunPendingTasks(), 1);
    EXPECT_EQ(ran, 1);
}

TEST(FakeRuntime, EventsForADestroyedComponentAreDropped) {
    TFakeRuntime runtime;
    TRecordingClient client;
    client.Runtime = &runtime;
    auto component = runtime.CreateComponent(client);
    ASSERT_TRUE(component->CreateBrowser({}));
    // The creation is still queued when its component goes away. The task runs and is counted, but
    // the client hears nothing.
    component.reset();
    EXPECT_EQ(runtime.RunPendingTasks(), 1);
    EXPECT_TRUE(client.Log.empty());
    EXPECT_TRUE(runtime.Components().empty());
}

TEST(FakeRegistry, KeysAreCreatedOnlyForWritingAndFailuresCarryTheirText) {
    TFakeRegistry registry;
    EXPECT_EQ(registry.OpenCurrentUserKey("Software\\LorivanCEF", false), nullptr);
    auto key = registry.OpenCurrentUserKey("Software\\LorivanCEF", true);
    ASSERT_TRUE(key);
    key->WriteValue("StartupSettings", TRegValue::String("{}"));
    key->WriteValue("WindowPlacement", TRegValue::Binary(TBytes(44, 1)));
    // A second handle to the same key sees what was written through the first, so the values
    // belong to the registry and not to the handle.
    auto reader = registry.OpenCurrentUserKey("Software\\LorivanCEF", false);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->ReadValue("StartupSettings")->Text, "{}");
    EXPECT_EQ(reader->ReadValue("WindowPlacement")->Bytes.size(), 44u);
    EXPECT_EQ(reader->ReadValue("WindowPlacement")->Type, platform::TRegValueType::rtBinary);
    EXPECT_FALSE(reader->ReadValue("URL"));

    // The failure also reaches the key opened before it was switched on.
    registry.FailWrites(true, "Disk full");
    try {
        key->WriteValue("URL", TRegValue::String("x"));
        // Without this line, a write that does not throw would skip the catch block and the test
        // would pass.
        FAIL() << "the write should have failed";
    } catch (const platform::TSystemError& error) {
        EXPECT_STREQ(error.what(), "Disk full");
    }
    registry.FailOpen(true);
    // The key exists by now, so the null comes from the failure alone. Opening for reading reports
    // it as null, opening for writing as an exception.
    EXPECT_EQ(registry.OpenCurrentUserKey("Software\\LorivanCEF", false), nullptr);
    EXPECT_THROW(registry.OpenCurrentUserKey("Software\\LorivanCEF", true), platform::TSystemError);
}

TEST(FakeDataProtection, OpensOnlyForTheSameUserAndEntropy) {
    TFakeDataProtection protection("alice");
    const TBytes plain{'s', 'e', 'c', 'r', 'e', 't', '-', 'l', 'o', 'g', 'i', 'n'};
    const TBytes entropy{'h', 0, 't', 0};
    const TBytes blob = protection.Protect(plain, entropy, "Lorivan CEF", true);
    // A search that finds nothing returns the end of the blob, so equality means the plain bytes
    // are absent.
    EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin(), plain.end()), blob.end())
        << "the plain text must not appear in the sealed blob";
    EXPECT_EQ(protection.Unprotect(blob, entropy, true), plain);
    // The entropy is compared over its full length, zero bytes included. Read as text ending at
    // the first zero, this value and the real one would both be "h" and would match.
    EXPECT_FALSE(protection.Unprotect(blob, TBytes{'h', 0}, true));
    EXPECT_FALSE(protection.Unprotect(blob, {}, true));
    TBytes damaged(blob.begin(), blob.begin() + 10);
    EXPECT_FALSE(protection.Unprotect(damaged, entropy, true));
    EXPECT_FALSE(protection.Unprotect({}, entropy, true));
    // Blob and entropy are the ones that opened above; the user alone has changed.
    protection.SetUser("bob");
    EXPECT_FALSE(protection.Unprotect(blob, entropy, true));
    EXPECT_EQ(protection.LastDescription(), "Lorivan CEF");
    // Holds because each Protect and Unprotect call so far passed true as its last argument.
    EXPECT_TRUE(protection.AlwaysNoUi());
    protection.FailProtect(true);
    EXPECT_THROW(protection.Protect(plain, entropy, "Lorivan CEF", true), platform::TSystemError);
}

TEST(FakeSystem, TickCountFollowsTheVirtualClockAndCallsAreRecorded) {
    TVirtualClock clock(5000);
    TFakeSystem system(clock);
    EXPECT_EQ(system.TickCount64(), 5000u);
    clock.AdvanceBy(1500);
    EXPECT_EQ(system.TickCount64(), 6500u);
    system.SetConnected(false);
    EXPECT_FALSE(system.IsConnected());
    EXPECT_EQ(system.ConnectivityQueries(), 1);
    EXPECT_TRUE(system.ShellOpen("https://example.org/"));
    EXPECT_EQ(system.ShellOpened(), (std::vector<std::string>{"https://example.org/"}));
    auto event = system.CreateNamedEvent("Lorivan-ready");
    ASSERT_TRUE(event);
    event->Signal();
    // Signals are kept by name in the system, so they can still be counted after the event object
    // is gone.
    event.reset();
    EXPECT_EQ(system.Signals("Lorivan-ready"), 1);
    system.FailNamedEvents(true);
    EXPECT_EQ(system.CreateNamedEvent("x"), nullptr);
}

}  // namespace
}  // namespace lorivan::fakes
