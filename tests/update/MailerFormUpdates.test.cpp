// The main window's hooks for the updater, on fakes: every check-timer tick reaches the
// updater after the connection probe, the updater's accepted installer becomes the window's
// pending installer and closes it, and the menu's dialog hands its installer over too.
#include <gtest/gtest.h>

#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

struct TRecordingUpdates final : IMailerUpdates {
    int Checks = 0;
    bool DialogResult = false;
    std::string Installer;
    void StartUpdateCheck() override { ++Checks; }
    bool ShowUpdateDialog() override { return DialogResult; }
    std::string PendingInstaller() override { return DialogResult ? Installer : std::string(); }
};

class MailerFormUpdatesTest : public MailerFormTest {
protected:
    void SetUp() override {
        Plugins.CreateUpdates = [this](TMailerUpdateHost host) {
            Host = host;
            auto updates = std::make_unique<TRecordingUpdates>();
            Updates = updates.get();
            return updates;
        };
    }
    TMailerUpdateHost Host;
    TRecordingUpdates* Updates = nullptr;
};

TEST_F(MailerFormUpdatesTest, EveryCheckTickReachesTheUpdater) {
    Create();
    ASSERT_TRUE(Updates);
    EXPECT_EQ(Host.Form, &Window->Form());
    Clock.AdvanceBy(1499);
    EXPECT_EQ(Updates->Checks, 0);
    Clock.AdvanceBy(1);
    EXPECT_EQ(Updates->Checks, 1) << "the first tick after 1500 ms";
    Clock.AdvanceBy(30000);
    EXPECT_EQ(Updates->Checks, 2) << "then every 30 s";
    EXPECT_FALSE(Host.Closing());
    EXPECT_FALSE(Host.InstallerPending());
}

TEST_F(MailerFormUpdatesTest, AnAcceptedInstallerIsPendingAndTheWindowCloses) {
    Create();
    Host.InstallerAccepted("/tmp/Lorivan-{X}/lorivan-setup.deb");
    Settle();
    EXPECT_EQ(Window->PendingInstaller(), "/tmp/Lorivan-{X}/lorivan-setup.deb");
    EXPECT_TRUE(Host.InstallerPending());
    EXPECT_TRUE(Form().Closed());
}

TEST_F(MailerFormUpdatesTest, TheMenuDialogHandsItsInstallerOver) {
    Create();
    EXPECT_FALSE(Window->ShowUpdateDialog());
    EXPECT_EQ(Window->PendingInstaller(), "");
    Updates->DialogResult = true;
    Updates->Installer = "/tmp/Lorivan-{Y}/lorivan-setup.deb";
    EXPECT_TRUE(Window->ShowUpdateDialog());
    EXPECT_EQ(Window->PendingInstaller(), "/tmp/Lorivan-{Y}/lorivan-setup.deb");
}

}  // namespace
}  // namespace lorivan::main::testing
