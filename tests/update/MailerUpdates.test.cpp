// The main window's part of updating on fakes: the check is due at once and then daily, a
// failed one is retried after an hour, a found release is offered only at a quiet moment,
// the dialog opened from the menu counts as a check, an accepted installer stops everything
// else, and closing stops checks and offers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/update/FakeHttp.h"
#include "tests/update/UpdateKit.h"
#include "update/MailerUpdates.h"

namespace lorivan::update::test {
namespace {

// Drives TMailerUpdates with a clock, timer, network and dialog that the test controls. Tick sets
// the time and may start a check; its result comes back through TWindowQueue and is handled on the
// test's thread, where a newer release enables the offer timer. Firing that timer opens a
// TScriptedView, which just looks or also installs. The flags Closing, Quiet, WindowHolds and
// AcceptInDialog are read through callbacks at the moment they matter, so a test must set them
// before the call they should influence.
constexpr std::uint64_t kHour = 3600000, kDay = 86400000;

// Measures no time: the interval is merely recorded, and the test calls Fire where the toolkit
// would. Firing while disabled does nothing, so a test cannot force an offer that was not armed.
class TManualTimer final : public platform::IWindowTimer {
public:
    TManualTimer(int ms, bool enabled, std::function<void()> onTimer)
        : FInterval(ms), FEnabled(enabled), FOnTimer(std::move(onTimer)) {}
    void SetInterval(int ms) override { FInterval = ms; }
    int Interval() const override { return FInterval; }
    void SetEnabled(bool enabled) override { FEnabled = enabled; }
    bool Enabled() const override { return FEnabled; }
    void Fire() {
        if (FEnabled) FOnTimer();
    }

private:
    int FInterval;
    bool FEnabled;
    std::function<void()> FOnTimer;
};

// The window thread's queue: work from the check's thread waits here until the test runs it.
class TWindowQueue {
public:
    void Push(std::function<void()> work) {
        std::lock_guard lock(FLock);
        FWork.push_back(std::move(work));
        FChanged.notify_all();
    }
    // Runs the next queued work, waiting for it within the bound.
    bool RunNext() {
        // Declared outside the block so that the work outlives the lock.
        std::function<void()> work;
        {
            std::unique_lock lock(FLock);
            // The predicate covers work pushed before the wait began as well as spurious wake-ups.
            // On a timeout the caller gets false instead of a test that hangs.
            if (!FChanged.wait_for(lock, std::chrono::seconds(30), [this] { return !FWork.empty(); })) return false;
            work = std::move(FWork.front());
            FWork.pop_front();
        }
        // Runs with the lock released: work that pushed more work would otherwise lock the same
        // non-recursive mutex twice.
        work();
        return true;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FWork;
};

// A dialog whose modal run does what the test scripted: look, or download and accept.
class TScriptedView final : public platform::IUpdateDialogView {
public:
    // The texts land in the test's strings: the view is gone once the dialog has run.
    TScriptedView(bool install, std::string& online, std::string& onlineAtOpen)
        : Online(online), OnlineAtOpen(onlineAtOpen), FInstall(install) {}
    void SetEvents(platform::TUpdateDialogEvents events) override { FEvents = std::move(events); }
    void SetInstalledText(const std::string&) override {}
    void SetOnlineText(const std::string& text, const std::string&) override { Online = text; }
    void SetStatus(bool, const std::string&) override {}
    void SetProgress(bool, int) override {}
    void SetInstallEnabled(bool enabled) override { InstallEnabled = enabled; }
    void SetCancelEnabled(bool) override {}
    void SetPollTimer(bool enabled) override { FPolling = enabled; }
    void ShowError(const std::string&) override {}
    void EndModal(bool ok) override { FOk = ok; }
    bool RunModal() override {
        // Taken before the first poll, so it holds what the dialog showed on opening. That is how
        // a test tells a release passed in from one the dialog had to look up.
        OnlineAtOpen = Online;
        PollUntilIdle();
        // Read once polling has stopped, because the dialog enables the button itself through
        // SetInstallEnabled. If it is still disabled the install is skipped, and FOk keeps
        // whatever EndModal last set, false by default.
        if (FInstall && InstallEnabled) {
            FEvents.Install();
            PollUntilIdle();
        }
        return FOk;
    }
    std::string& Online;
    std::string& OnlineAtOpen;
    bool InstallEnabled = false;

private:
    // Stands in for the poll timer. The dialog ends the loop by calling SetPollTimer(false), and
    // EndModal alone does not. After 30 seconds the loop gives up quietly, leaving the test's own
    // expectations to fail.
    void PollUntilIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (FPolling && std::chrono::steady_clock::now() < deadline) {
            FEvents.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool FInstall;
    platform::TUpdateDialogEvents FEvents;
    bool FPolling = false, FOk = false;
};

class MailerUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before Serve, which publishes the size and hash of these bytes.
        Installer = std::string(50000, 'i');
        Serve();
        TUpdateHost host;
        host.Closing = [this] { return Closing; };
        host.QuietMoment = [this] { return Quiet; };
        host.InstallerPending = [this] { return WindowHolds; };
        host.Tick = [this] { return Now; };
        host.CreateTimer = [this](int ms, bool enabled, std::function<void()> onTimer) {
            auto timer = std::make_unique<TManualTimer>(ms, enabled, std::move(onTimer));
            // Ownership goes to the caller of CreateTimer; the fixture keeps a plain pointer,
            // valid as long as Updates holds on to the timer.
            OfferTimer = timer.get();
            return timer;
        };
        TUpdateEnvironment environment;
        environment.Http = Http;
        environment.Origin = "https://download.lorivan.test";
        environment.TempFolder = Temp.Path();
        // The bytes served are no real package, so the release is supplied here, the same for any
        // path. It matches the default version of Serve.
        environment.ReadInstaller = [](const std::string&) { return ProgramRelease("1.2.0.0", ""); };
        environment.QueueToMain = [this](std::function<void()> work) { Queue.Push(std::move(work)); };
        Updates = std::make_unique<TMailerUpdates>(std::move(host), environment, ProgramRelease("1.1.30.0", "2026-12-01"),
                                                   [this]() -> std::unique_ptr<platform::IUpdateDialogView> {
                                                       ++DialogsShown;
                                                       // AcceptInDialog is read when a dialog is created,
                                                       // so changing it later has no effect on one already
                                                       // open.
                                                       return std::make_unique<TScriptedView>(AcceptInDialog, Online,
                                                                                              OnlineAtOpen);
                                                   });
        // Plays the window's part: from here on InstallerPending answers true, until a test clears
        // WindowHolds to act out a window that stayed open.
        Updates->OnInstallerAccepted = [this] {
            ++Accepted;
            WindowHolds = true;
        };
    }
    void TearDown() override {
        // An accepted installer is meant to outlive the dialog, so its file has to be removed
        // here.
        if (Updates && !Updates->PendingInstaller().empty()) RemoveInstaller(Updates->PendingInstaller());
    }
    void Serve(const std::string& version = "1.2.0.0") {
        // Size and hash are computed from the same bytes that the second answer delivers, so the
        // description and the download agree. A later call replaces both answers, which is how a
        // test ends a simulated outage.
        Http->Answer("/download/lorivan-setup.json",
                     {200, Description(version, "2026-12-18", static_cast<std::int64_t>(Installer.size()),
                                       Sha256Upper(Installer))});
        Http->Answer("/download/lorivan-setup.deb", {200, Installer});
    }
    // Counts requests for the description, so a check made by a dialog is included.
    int Checks() { return Http->Requests("/download/lorivan-setup.json"); }
    // One check-timer tick at `tick`; when it started a check, its result is handled.
    void Tick(std::uint64_t tick) {
        Now = tick;
        const std::uint32_t before = Updates->Schedule().FSerial;
        Updates->StartUpdateCheck();
        // The serial changes when a check starts. Without this comparison, a tick that starts
        // nothing would wait 30 seconds for a result that never comes. The assertion leaves only
        // Tick, not the calling test.
        if (Updates->Schedule().FSerial != before) ASSERT_TRUE(Queue.RunNext()) << "the check's result arrives";
    }

    std::shared_ptr<TFakeHttp> Http = std::make_shared<TFakeHttp>();
    TScratch Temp;
    std::string Installer;
    TWindowQueue Queue;
    // Declared after Http, Temp and Queue and therefore destroyed before them, so what it was
    // given to work with outlives it.
    std::unique_ptr<TMailerUpdates> Updates;
    TManualTimer* OfferTimer = nullptr;
    std::string Online, OnlineAtOpen;  // of the last dialog
    bool Closing = false, Quiet = false, AcceptInDialog = false, WindowHolds = false;
    std::uint64_t Now = 0;
    int DialogsShown = 0, Accepted = 0;
};

TEST_F(MailerUpdatesTest, DueAtOnceThenDaily) {
    Tick(1500);
    EXPECT_EQ(Checks(), 1);
    EXPECT_EQ(Updates->StartupRelease().Version, "1.2.0.0");
    EXPECT_TRUE(OfferTimer->Enabled());
    EXPECT_EQ(OfferTimer->Interval(), 800);
    Tick(31500);
    // The check at 1500 makes the next one due at 86401500. This tick is 1 ms short of that, and
    // the one below hits it exactly.
    Tick(1500 + kDay - 1);
    EXPECT_EQ(Checks(), 1) << "not due before a day has passed";
    Tick(1500 + kDay);
    EXPECT_EQ(Checks(), 2);
}

TEST_F(MailerUpdatesTest, AFailedCheckIsSilentAndRetriedAfterAnHour) {
    // Fails makes the client answer with status 0 and an error, as without a connection. The next
    // check is then due at 1500 + 3600000 = 3601500 and not a day later.
    Http->Answer("/download/lorivan-setup.json", {0, "", true});
    Tick(1500);
    EXPECT_EQ(Checks(), 1);
    EXPECT_TRUE(Updates->StartupRelease().Empty());
    EXPECT_FALSE(OfferTimer->Enabled());
    EXPECT_EQ(DialogsShown, 0);
    Tick(1500 + kHour - 1);
    EXPECT_EQ(Checks(), 1);
    Serve();
    Tick(1500 + kHour);
    EXPECT_EQ(Checks(), 2);
    EXPECT_TRUE(OfferTimer->Enabled());
}

TEST_F(MailerUpdatesTest, AReleaseThatIsNotNewerIsNotOffered) {
    for (const char* version : {"1.1.30.0", "1.1.0.0"}) {
        SCOPED_TRACE(version);
        Serve(version);
        // Steps past the due time in each round: the first tick is at 86400001 and makes 172800001
        // due, the second comes at 172800002.
        Tick(Now + kDay + 1);
        EXPECT_FALSE(OfferTimer->Enabled());
        EXPECT_TRUE(Updates->StartupRelease().Empty());
        EXPECT_EQ(Updates->Schedule().FDue, Now + kDay) << "a successful check, retried only next day";
    }
}

TEST_F(MailerUpdatesTest, TheOfferWaitsForAQuietMomentAndShowsTheFoundRelease) {
    Tick(1500);
    ASSERT_TRUE(OfferTimer->Enabled());
    Quiet = false;  // e.g. the options dialog is open, or another application is active
    for (int i = 0; i < 3; ++i) OfferTimer->Fire();
    EXPECT_EQ(DialogsShown, 0);
    EXPECT_TRUE(OfferTimer->Enabled()) << "the timer keeps trying";
    Quiet = true;
    OfferTimer->Fire();
    EXPECT_EQ(DialogsShown, 1);
    EXPECT_EQ(OnlineAtOpen, "Verze na internetu: 1.2.0.0") << "shown without checking again";
    EXPECT_EQ(Checks(), 1);
    EXPECT_FALSE(OfferTimer->Enabled());
    // The offer used up the found release. Since the timer is off as well, a declined offer does
    // not come back by itself.
    EXPECT_TRUE(Updates->StartupRelease().Empty());
    EXPECT_EQ(Accepted, 0);
    EXPECT_EQ(Updates->PendingInstaller(), "");
}

TEST_F(MailerUpdatesTest, AnAcceptedInstallerClosesTheWindowAndStopsFurtherChecks) {
    AcceptInDialog = true;
    Quiet = true;
    Tick(1500);
    // The whole chain runs inside this call: the dialog downloads the installer, ends with
    // success, and OnInstallerAccepted sets WindowHolds.
    OfferTimer->Fire();
    EXPECT_EQ(Accepted, 1);
    ASSERT_FALSE(Updates->PendingInstaller().empty());
    EXPECT_EQ(ReadAll(Updates->PendingInstaller()), Installer);
    Tick(1500 + 2 * kDay);
    EXPECT_EQ(Checks(), 1) << "no check once an installer is pending";
    // Refused before a dialog is created, as the unchanged count below shows.
    EXPECT_FALSE(Updates->ShowUpdateDialog());
    EXPECT_EQ(DialogsShown, 1);
}

TEST_F(MailerUpdatesTest, AnInstallerTheWindowGaveUpIsRemovedAndChecksResume) {
    AcceptInDialog = true;
    Quiet = true;
    Tick(1500);
    OfferTimer->Fire();
    // A copy, because PendingInstaller is empty after the tick and the path is still needed to
    // look for the file.
    const std::string installer = Updates->PendingInstaller();
    ASSERT_FALSE(installer.empty());
    WindowHolds = false;  // the page could not save its work: the program stays
    // A single tick does both: it finds that the window no longer holds the installer, removes the
    // file along with its folder, and starts the check that has just become due.
    Tick(1500 + kDay);
    EXPECT_FALSE(std::filesystem::exists(installer));
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
    EXPECT_EQ(Updates->PendingInstaller(), "");
    EXPECT_EQ(Checks(), 2) << "checks resume";
}

TEST_F(MailerUpdatesTest, TheMenuDialogCountsAsACheck) {
    Now = 5000;
    EXPECT_FALSE(Updates->ShowUpdateDialog());  // no release found yet: the dialog checks
    EXPECT_EQ(DialogsShown, 1);
    EXPECT_EQ(Checks(), 1);
    EXPECT_EQ(Updates->Schedule().FSerial, 1u);
    EXPECT_EQ(Updates->Schedule().FDue, 5000 + kDay);
    // Without the dialog's check this tick would have started one, as the first tick does in the
    // other tests.
    Tick(6000);
    EXPECT_EQ(Checks(), 1) << "the dialog's check was the schedule's";
    // A failed check in the dialog brings the next one to an hour later.
    Http->Answer("/download/lorivan-setup.json", {404, "", false});
    Now = 10000;
    Updates->ShowUpdateDialog();
    EXPECT_EQ(Online, "Verze na internetu: nedostupná");
    EXPECT_EQ(Updates->Schedule().FDue, 10000 + kHour);
}

TEST_F(MailerUpdatesTest, ClosingStopsChecksAndOffers) {
    Tick(1500);
    ASSERT_TRUE(OfferTimer->Enabled());
    Closing = true;
    // The timer was armed before closing began, so the handler itself has to notice it: it
    // switches the timer off and shows nothing.
    OfferTimer->Fire();
    EXPECT_FALSE(OfferTimer->Enabled());
    EXPECT_EQ(DialogsShown, 0);
    Tick(1500 + 2 * kDay);
    EXPECT_EQ(Checks(), 1);
    EXPECT_FALSE(Updates->ShowUpdateDialog());
}

}  // namespace
}  // namespace lorivan::update::test
