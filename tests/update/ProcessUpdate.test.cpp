// The whole road on the program entry with fakes and the real substitute download server:
// the window's first check finds a newer release, the offer opens the dialog, the package is
// downloaded and verified, the window closes, and the installer is handed to LaunchInstaller
// only after the window is gone and the runtime has shut down.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/ProcessEntry.h"
#include "tests/mainwindow/MailerTestKit.h"
#include "tests/update/UpdateKit.h"
#include "update/MailerUpdates.h"

namespace lorivan::update::test {
namespace {

using namespace lorivan::fakes;

// A dialog that starts the download as soon as it can and polls until the job is done.
class TInstallingView final : public platform::IUpdateDialogView {
public:
    void SetEvents(platform::TUpdateDialogEvents events) override { FEvents = std::move(events); }
    void SetInstalledText(const std::string&) override {}
    void SetOnlineText(const std::string&, const std::string&) override {}
    void SetStatus(bool, const std::string&) override {}
    void SetProgress(bool, int) override {}
    void SetInstallEnabled(bool enabled) override { FInstallEnabled = enabled; }
    void SetCancelEnabled(bool) override {}
    // There is no timer behind this: the flag is the condition of the loop in RunModal, so
    // switching polling off is what ends the dialog.
    void SetPollTimer(bool enabled) override { FPolling = enabled; }
    void ShowError(const std::string&) override {}
    void EndModal(bool ok) override { FOk = ok; }
    // Stands in for a modal dialog: it presses Install at most once, then calls Poll itself until
    // the logic switches polling off. The answer is whatever EndModal last stored, and false if
    // EndModal was not called before the loop ended.
    bool RunModal() override {
        if (FInstallEnabled) FEvents.Install();
        // The limit is on real time, because this loop does not advance the test's virtual clock.
        // If the job hangs, the dialog gives up after 60 seconds and the later checks fail instead
        // of the test blocking.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (FPolling && std::chrono::steady_clock::now() < deadline) {
            FEvents.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return FOk;
    }

private:
    platform::TUpdateDialogEvents FEvents;
    bool FInstallEnabled = false, FPolling = false, FOk = false;
};

// The main window's view of the real updater, as the program wires it.
class TUpdatesPlugin final : public main::IMailerUpdates {
public:
    // FHost takes over the window's callbacks first, and FUpdates is then built from FHost. The
    // parameter host has already been moved from by that point, so it must not be used in the
    // second initializer.
    TUpdatesPlugin(main::TMailerUpdateHost host, TUpdateEnvironment environment, platform::ISystem& system)
        : FHost(std::move(host)), FUpdates(Host(FHost, system), std::move(environment),
                                           ProgramRelease("1.1.30.0", "2026-12-01"),
                                           [] { return std::make_unique<TInstallingView>(); }) {
        // The callback captures this, so the plugin must stay at one address while FUpdates can
        // call it; the test keeps it behind a unique_ptr. When it fires, the window receives the
        // same pending installer path that PendingInstaller returns.
        FUpdates.OnInstallerAccepted = [this] { FHost.InstallerAccepted(FUpdates.PendingInstaller()); };
    }
    void StartUpdateCheck() override { FUpdates.StartUpdateCheck(); }
    bool ShowUpdateDialog() override { return FUpdates.ShowUpdateDialog(); }
    std::string PendingInstaller() override { return FUpdates.PendingInstaller(); }

private:
    // Static because it runs while FUpdates is still being constructed. It translates the window's
    // callbacks into the updater's own host structure.
    static TUpdateHost Host(const main::TMailerUpdateHost& window, platform::ISystem& system) {
        TUpdateHost host;
        host.Closing = window.Closing;
        host.InstallerPending = window.InstallerPending;
        // The form is copied into the lambda, so the callback does not depend on the window
        // parameter after this function returns. A visible form is all that counts as a quiet
        // moment here.
        host.QuietMoment = [form = window.Form] { return form->Visible(); };
        // Captured by reference: the system must outlive the plugin. Ticks come from the fake
        // system, so they belong to the test's clock and not to real time.
        host.Tick = [&system] { return system.TickCount64(); };
        host.CreateTimer = [form = window.Form](int ms, bool enabled, std::function<void()> onTimer) {
            return form->CreateTimer(ms, enabled, std::move(onTimer));
        };
        return host;
    }
    // Must stay declared before FUpdates. Members are initialized in declaration order, and
    // FUpdates is built from this one.
    main::TMailerUpdateHost FHost;
    TMailerUpdates FUpdates;
};

TEST(ProcessUpdate, TheVerifiedInstallerIsLaunchedAfterTheWindowAndTheRuntimeHaveGone) {
    main::testing::TLocalesFolder locales;
    // Declared before the toolkit, runtime and system because each of them is constructed with it.
    // Advancing this one clock is how the test lets time pass for them.
    TVirtualClock clock;
    TFakeToolkit toolkit{clock};
    TFakeRuntime runtime{clock};
    TFakeRegistry registry;
    TFakeDataProtection protection;
    TFakeSystem system{clock};
    TDownloadServer server;
    // Two separate folders: the served package stays in the first, so the final check that the
    // second is empty sees nothing but what the update left behind.
    TScratch packages, temp;
    const std::string package = MakePackage(packages.Path(), "lorivan", "1.2.0.0", 200000);
    server.ServePackage(package, "1.2.0.0", "2026-12-18");

    // Collects the events in the order they happen. The run loop, the runtime's shutdown and the
    // launcher all append to it, which makes the order itself testable.
    std::vector<std::string> journal;
    // Whether the window is gone is read at the moment of shutdown, through the toolkit's form
    // pointer being null.
    runtime.SetOnShutdown([&] { journal.push_back(std::string("shutdown, window ") + (toolkit.Form() ? "alive" : "gone")); });
    toolkit.SetRunLoop([&](TFakeToolkit& kit) {
        // Time passes on the window's clock; queued results and posted messages are handled.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Two clocks run here. Each pass moves the virtual clock by 100 but sleeps only 2 ms of
        // real time, which gives background work a chance to run; the real deadline stops the loop
        // if the window is never closed.
        while (!kit.Form()->Closed() && std::chrono::steady_clock::now() < deadline) {
            clock.AdvanceBy(100);
            kit.Form()->DeliverPostedMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Tells a real close from a timeout, so a failure shows at once which of the two ended the
        // loop.
        journal.push_back(kit.Form()->Closed() ? "window closed" : "window still open");
        return 0;
    });

    app::TProcessParts parts;
    parts.Platform.Toolkit = &toolkit;
    parts.Platform.Runtime = &runtime;
    parts.Platform.Registry = &registry;
    parts.Platform.DataProtection = &protection;
    parts.Platform.System = &system;
    parts.LocalesFolder = locales.Path();
    parts.InstalledVersion = "1.1.30.0";
    parts.Report = [](const std::string&) {};
    parts.Plugins.CreateUpdates = [&](main::TMailerUpdateHost host) -> std::unique_ptr<main::IMailerUpdates> {
        TUpdateEnvironment environment = server.Environment(temp.Path());
        // QueueToWindow has to be read before host is moved into the plugin on the next line.
        environment.QueueToMain = host.QueueToWindow;
        return std::make_unique<TUpdatesPlugin>(std::move(host), std::move(environment), system);
    };
    std::string launched;
    parts.LaunchInstaller = [&](const std::string& installer) {
        launched = installer;
        // Records the state at launch time, not afterwards: the form must already be null and the
        // runtime's shutdown count must already be 1.
        journal.push_back(std::string("launch, window ") + (toolkit.Form() ? "alive" : "gone") +
                          ", runtime shut down " + std::to_string(runtime.ShutdownCount()));
    };
    EXPECT_EQ(app::RunProcess(parts), 0);
    // Comparing the whole list fails on a missing, repeated or reordered event, for example a
    // launch that comes before the shutdown.
    EXPECT_EQ(journal, (std::vector<std::string>{"window closed", "shutdown, window gone",
                                                 "launch, window gone, runtime shut down 1"}));
    // Fatal, because the following lines read and remove the file at this path.
    ASSERT_FALSE(launched.empty());
    EXPECT_EQ(ReadAll(launched), ReadAll(package));
    EXPECT_EQ(std::filesystem::path(launched).filename(), "lorivan-setup.deb");
    // The launched installer lies outside the updater's own cleanup at this point, so the test
    // removes it before it asks whether the temporary folder is empty.
    RemoveInstaller(launched);
    EXPECT_TRUE(FolderEntries(temp.Path()).empty());
}

}  // namespace
}  // namespace lorivan::update::test
