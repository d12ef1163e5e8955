// The update dialog's behaviour on a recording view: what it shows while checking, after a
// check, while downloading and verifying, after a failed download, and how a close during a
// job becomes a cancel that waits and leaves nothing. One run downloads from the real
// substitute server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/update/FakeHttp.h"
#include "tests/update/UpdateKit.h"
#include "update/UpdateDialog.h"

namespace lorivan::update::test {
namespace {

// Keeps the latest state of every control and the texts the status line went through.
class TRecordingView final : public platform::IUpdateDialogView {
public:
    // The tests call these callbacks themselves, in place of the buttons, the timer and the
    // window's close request, so nothing happens in the form until a test calls Install, Poll or
    // CloseQuery.
    void SetEvents(platform::TUpdateDialogEvents events) override { Events = std::move(events); }
    void SetInstalledText(const std::string& text) override { Lock([&] { Installed = text; }); }
    void SetOnlineText(const std::string& text, const std::string& hint) override {
        Lock([&] { Online = text, OnlineHint = hint; });
    }
    void SetStatus(bool visible, const std::string& text) override {
        // Status takes every text, also that of a hidden line, while Statuses grows only by texts
        // that were visible.
        Lock([&] {
            StatusVisible = visible, Status = text;
            if (visible) Statuses.push_back(text);
        });
    }
    void SetProgress(bool visible, int percent) override { Lock([&] { ProgressVisible = visible, Progress = percent; }); }
    void SetInstallEnabled(bool enabled) override { Lock([&] { InstallEnabled = enabled; }); }
    void SetCancelEnabled(bool enabled) override { Lock([&] { CancelEnabled = enabled; }); }
    void SetPollTimer(bool enabled) override { Lock([&] { Polling = enabled; }); }
    void ShowError(const std::string& text) override { Lock([&] { Errors.push_back(text); }); }
    void EndModal(bool ok) override { Lock([&] { Ended = true, EndedOk = ok; }); }
    // Returns at once without a modal loop; the tests drive the form through Events instead. Only
    // the view in the RunUpdateDialog test replaces this.
    bool RunModal() override { return EndedOk; }

    // Polls as the timer would until the job has ended (the timer stops), within the bound.
    bool PollUntilIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // The form switches the timer off while handling a Poll, so the flag is looked at
            // before each further Poll. A view that is already idle returns true without polling
            // at all.
            if (!Polling) return true;
            Events.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    platform::TUpdateDialogEvents Events;
    std::string Installed, Online, OnlineHint, Status;
    std::vector<std::string> Statuses, Errors;
    // CancelEnabled starts as true and Progress as -1, so a later false or 0 can only have come
    // from the form.
    bool StatusVisible = false, ProgressVisible = false, InstallEnabled = false, CancelEnabled = true;
    bool Polling = false, Ended = false, EndedOk = false;
    int Progress = -1;

private:
    template <class F>
    void Lock(F f) {
        // The mutex is not recursive: a function passed to Lock must not call another setter of
        // this view.
        std::lock_guard lock(FLock);
        f();
    }
    std::mutex FLock;
};

// Each test gets its own scripted HTTP client, temporary folder and view. The served description
// is computed from the Installer bytes, so by default size, digest and version all agree and a
// download succeeds; a test breaks one of them by replacing a single answer. The forms are locals
// of the test bodies and so are destroyed before the view and the environment they were built
// with.
class UpdateDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Plain filler bytes, not a package. That is why ReadInstaller is replaced below: the
        // version in the file could not be read from them.
        Installer = std::string(200000, 'p');
        Http->Answer("/download/lorivan-setup.json",
                     {200, Description("1.2.0.0", "2026-12-18", static_cast<std::int64_t>(Installer.size()),
                                       Sha256Upper(Installer))});
        Http->Answer("/download/lorivan-setup.deb", {200, Installer});
        Environment.Http = Http;
        Environment.Origin = "https://download.lorivan.test";
        Environment.TempFolder = Temp.Path();
        // The fake installer carries the version its description names.
        Environment.ReadInstaller = [](const std::string&) { return ProgramRelease("1.2.0.0", ""); };
    }
    // Parses the same description the fake server gives out, so a test can hand Prepare a known
    // release and start at the download without a check.
    TMailerRelease Found() { return ParseReleaseDescription(Description("1.2.0.0", "2026-12-18",
                                                                        static_cast<std::int64_t>(Installer.size()),
                                                                        Sha256Upper(Installer))); }

    std::shared_ptr<TFakeHttp> Http = std::make_shared<TFakeHttp>();
    TUpdateEnvironment Environment;
    TScratch Temp;
    std::string Installer;
    TRecordingView View;
};

TEST_F(UpdateDialogTest, OpenedWithoutAReleaseItChecksByItself) {
    struct TCase {
        const char* Installed;
        bool InstallEnabled;
    };
    for (const TCase& c : {TCase{"1.1.30.0", true}, TCase{"1.2.0.0", false}, TCase{"", false}}) {
        SCOPED_TRACE(c.Installed);
        TRecordingView view;
        TMailerUpdateForm form(view, Environment, ProgramRelease(c.Installed, "2026-12-01"));
        Http->Hold(TFakeHttp::THold::hNone);
        // An empty release makes the form start a check on its own. The texts tested next are set
        // before Prepare returns, without any Poll.
        form.Prepare({});
        EXPECT_EQ(view.Installed, std::string("Nainstalovaná verze: ") + c.Installed);
        EXPECT_EQ(view.Online, "Verze na internetu: zjišťuji…");
        EXPECT_FALSE(view.InstallEnabled);
        EXPECT_TRUE(view.Polling);
        ASSERT_TRUE(view.PollUntilIdle());
        EXPECT_EQ(view.Online, "Verze na internetu: 1.2.0.0");
        EXPECT_EQ(view.OnlineHint, "");
        EXPECT_EQ(view.InstallEnabled, c.InstallEnabled);
        EXPECT_FALSE(view.StatusVisible);
        EXPECT_EQ(form.Online().Version, "1.2.0.0");
        // Install does nothing when the release is not newer.
        view.Events.Install();
        // A started download turns the poll timer on again, so Polling shows whether Install took
        // effect.
        EXPECT_EQ(view.Polling, c.InstallEnabled);
        // The download just started is cancelled and polled to its end, so that the form is not
        // destroyed with a job still running.
        if (view.Polling) form.CheckClose(), view.PollUntilIdle();
    }
}

TEST_F(UpdateDialogTest, AFailedCheckShowsUnavailableWithTheReasonAsHint) {
    Http->Answer("/download/lorivan-setup.json", {404, "", false});
    TMailerUpdateForm form(View, Environment, ProgramRelease("1.1.30.0", "2026-12-01"));
    form.Prepare({});
    ASSERT_TRUE(View.PollUntilIdle());
    EXPECT_EQ(View.Online, "Verze na internetu: nedostupná");
    EXPECT_EQ(View.OnlineHint, "Na serveru zatím chybí údaje o vydání.");
    EXPECT_FALSE(View.InstallEnabled);
    // Only a failed download reaches ShowError; a failed check is told through the online text and
    // its hint.
    EXPECT_TRUE(View.Errors.empty()) << "a failed check shows no message box";
    EXPECT_TRUE(form.Online().Empty());
}

TEST_F(UpdateDialogTest, DownloadShowsProgressThenVerifiesAndEndsWithTheInstaller) {
    TMailerUpdateForm form(View, Environment, ProgramRelease("1.1.30.0", "2026-12-01"));
    form.Prepare(Found());
    EXPECT_EQ(View.Online, "Verze na internetu: 1.2.0.0");
    ASSERT_TRUE(View.InstallEnabled);
    // The hold has to be set before Install, otherwise the fake download could run to its end
    // before the test looks at the halfway state.
    Http->Hold(TFakeHttp::THold::hHalfway);
    View.Events.Install();
    EXPECT_FALSE(View.InstallEnabled);
    EXPECT_EQ(View.Status, "Stahuji instalátor…");
    EXPECT_TRUE(View.ProgressVisible);
    EXPECT_EQ(View.Progress, 0);
    ASSERT_TRUE(Http->WaitHeld());
    // Progress reaches the view only through Poll. Half of the 200000 bytes gives 100000 * 100 /
    // 200000 = 50 percent. The first status ends in a single ellipsis character, the one with the
    // percentage has three dots, and the comparison is exact.
    View.Events.Poll();
    EXPECT_EQ(View.Status, "Stahuji instalátor... 50 %");
    EXPECT_EQ(View.Progress, 50);
    Http->Hold(TFakeHttp::THold::hNone);
    Http->Release();
    ASSERT_TRUE(View.PollUntilIdle());
    EXPECT_TRUE(View.Ended && View.EndedOk);
    ASSERT_FALSE(form.Installer().empty());
    EXPECT_EQ(ReadAll(form.Installer()), Installer);
    // After a success the file belongs to the caller. RemoveInstaller must also take away the
    // folder made for it, since the temporary folder is then expected to be empty.
    RemoveInstaller(form.Installer());
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
}

TEST_F(UpdateDialogTest, AllBytesInShowsVerifying) {
    TMailerUpdateForm form(View, Environment, ProgramRelease("1.1.30.0", "2026-12-01"));
    form.Prepare(Found());
    // Stops the transfer when every byte has arrived but the job has not finished, the only moment
    // at which the verifying text can be seen reliably.
    Http->Hold(TFakeHttp::THold::hAllBytes);
    View.Events.Install();
    ASSERT_TRUE(Http->WaitHeld());
    View.Events.Poll();
    EXPECT_EQ(View.Status, "Ověřuji stažený instalátor...");
    EXPECT_EQ(View.Progress, 100);
    Http->Release();
    ASSERT_TRUE(View.PollUntilIdle());
    EXPECT_TRUE(View.EndedOk);
    RemoveInstaller(form.Installer());
}

TEST_F(UpdateDialogTest, AFailedDownloadShowsTheErrorAndLetsTheUserRetry) {
    // Same length as the described installer but other bytes: the size check passes and the digest
    // check is the one that fails.
    Http->Answer("/download/lorivan-setup.deb", {200, std::string(Installer.size(), 'q')});
    TMailerUpdateForm form(View, Environment, ProgramRelease("1.1.30.0", "2026-12-01"));
    form.Prepare(Found());
    View.Events.Install();
    ASSERT_TRUE(View.PollUntilIdle());
    // A failed download leaves the dialog open, which is what makes a retry possible.
    EXPECT_FALSE(View.Ended);
    EXPECT_EQ(View.Errors, std::vector<std::string>{"Kontrolní součet instalátoru nesouhlasí."});
    EXPECT_EQ(View.Online, "Verze na internetu: 1.2.0.0") << "the release stays shown";
    EXPECT_EQ(View.OnlineHint, "Kontrolní součet instalátoru nesouhlasí.");
    EXPECT_TRUE(View.InstallEnabled) << "the user can retry";
    EXPECT_FALSE(View.ProgressVisible);
    EXPECT_FALSE(View.StatusVisible);
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
}

TEST_F(UpdateDialogTest, ClosingDuringTheDownloadCancelsWaitsAndLeavesNothing) {
    // Cancels once in the middle of the transfer and once with all bytes in. In the second case
    // the complete file is there, yet the cancel must still win: no installer is handed back and
    // the folder is empty.
    for (auto hold : {TFakeHttp::THold::hHalfway, TFakeHttp::THold::hAllBytes}) {
        TRecordingView view;
        TMailerUpdateForm form(view, Environment, ProgramRelease("1.1.30.0", "2026-12-01"));
        form.Prepare(Found());
        EXPECT_TRUE(view.Events.CloseQuery()) << "no job: the dialog closes";
        Http->Hold(hold);
        view.Events.Install();
        ASSERT_TRUE(Http->WaitHeld());
        // CloseQuery refuses the close but turns it into a cancel request. The dialog ends by
        // itself later, when a Poll finds the job finished.
        EXPECT_FALSE(view.Events.CloseQuery()) << "Esc during a job waits for it";
        EXPECT_EQ(view.Status, "Ruším požadavek…");
        EXPECT_FALSE(view.CancelEnabled);
        // The held job has already received bytes, so this Poll has progress it could show; the
        // cancel text must not be overwritten by it.
        view.Events.Poll();
        EXPECT_EQ(view.Status, "Ruším požadavek…") << "no progress once cancelling";
        Http->Release();
        ASSERT_TRUE(view.PollUntilIdle());
        EXPECT_TRUE(view.Ended);
        EXPECT_FALSE(view.EndedOk);
        // A cancel is no failure, so no message box appears.
        EXPECT_TRUE(view.Errors.empty());
        EXPECT_EQ(form.Installer(), "");
        EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
    }
}

TEST_F(UpdateDialogTest, RunUpdateDialogWritesTheShownReleaseBack) {
    TMailerRelease release;  // opened from the menu: the dialog checks
    auto view = std::make_unique<TRecordingView>();
    // The factory moves the view into the modal wrapper, so it can run only once and `view` is
    // null afterwards. That is why the results are checked through the return value and `release`.
    const std::string installer = RunUpdateDialog(
        [&view]() -> std::unique_ptr<platform::IUpdateDialogView> {
            // The modal run: the check ends, the user leaves with "Nyní ne".
            struct TModal final : platform::IUpdateDialogView {
                std::unique_ptr<TRecordingView> Inner;
                void SetEvents(platform::TUpdateDialogEvents e) override { Inner->SetEvents(std::move(e)); }
                void SetInstalledText(const std::string& t) override { Inner->SetInstalledText(t); }
                void SetOnlineText(const std::string& t, const std::string& h) override { Inner->SetOnlineText(t, h); }
                void SetStatus(bool v, const std::string& t) override { Inner->SetStatus(v, t); }
                void SetProgress(bool v, int p) override { Inner->SetProgress(v, p); }
                void SetInstallEnabled(bool e) override { Inner->SetInstallEnabled(e); }
                void SetCancelEnabled(bool e) override { Inner->SetCancelEnabled(e); }
                void SetPollTimer(bool e) override { Inner->SetPollTimer(e); }
                void ShowError(const std::string& t) override { Inner->ShowError(t); }
                void EndModal(bool ok) override { Inner->EndModal(ok); }
                bool RunModal() override {
                    // Polling here stands in for the timer messages of a real modal loop; without
                    // it the check's result would not reach the form before the dialog is left.
                    Inner->PollUntilIdle();
                    return false;
                }
            };
            auto modal = std::make_unique<TModal>();
            modal->Inner = std::move(view);
            return modal;
        },
        Environment, ProgramRelease("1.1.30.0", "2026-12-01"), release);
    EXPECT_EQ(installer, "");
    // The release is written back although the dialog was left without installing, so the caller
    // learns of it either way.
    EXPECT_EQ(release.Version, "1.2.0.0") << "the release the dialog found comes back";
}

// The dialog's download against the real substitute server, with a real package.
TEST(UpdateDialogNetwork, DownloadsAndVerifiesARealPackage) {
    TDownloadServer server;
    TScratch packages, temp;
    const std::string package = MakePackage(packages.Path(), "lorivan", "1.2.0.0", 400000);
    server.ServePackage(package, "1.2.0.0", "2026-12-18");
    TRecordingView view;
    // Unlike in the fixture, ReadInstaller is not replaced here, and the served file is a package
    // made by MakePackage.
    TMailerUpdateForm form(view, server.Environment(temp.Path()), ProgramRelease("1.1.30.0", "2026-12-01"));
    form.Prepare({});
    ASSERT_TRUE(view.PollUntilIdle());
    // The hint holds the reason of a failed check, so it is printed when Install is not available.
    ASSERT_TRUE(view.InstallEnabled) << view.OnlineHint;
    view.Events.Install();
    ASSERT_TRUE(view.PollUntilIdle());
    ASSERT_TRUE(view.EndedOk) << (view.Errors.empty() ? "" : view.Errors[0]);
    EXPECT_EQ(ReadAll(form.Installer()), ReadAll(package));
    RemoveInstaller(form.Installer());
    EXPECT_TRUE(FolderEntries(temp.Path()).empty());
}

}  // namespace
}  // namespace lorivan::update::test
