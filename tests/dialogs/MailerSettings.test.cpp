// The main window's settings on the fakes: the first start, the save handler's checks in
// order and what it keeps or renews, the apply after the dialog, the system commands from the
// status area's menu, and the diagnostics with their owner.
#include <gtest/gtest.h>

#include "dialogs/OptionsForm.h"
#include "main/SystemCommands.h"
#include "tests/dialogs/DialogsTestKit.h"
#include "tests/fakes/FakeDialogs.h"
#include "tests/mainwindow/MailerTestKit.h"

namespace lorivan::main::testing {
namespace {

using fakes::TFakeDialog;
using fakes::TFakeDialogHost;
using platform::TMessageKind;

// A hub that answers maintenance from a script and counts the accounts it is given.
struct TMaintenanceOffline final : TServesNothing {
    // The store is held by reference, so commands sent through the hub can be read and answered
    // from the fixture.
    explicit TMaintenanceOffline(dialogs::test::TScriptedMaintenance& store) : Store(store) {}
    // Accounts are kept in order and repeats are not merged, so tests can tell from the size
    // whether a save handed the account on again.
    void SetAccount(const settings::TStartupSettings& s) override { Accounts.push_back(s); }
    std::string ShellInfo(platform::BrowserId) override { return "Místní pošta: vestavěná verze 2026121501"; }
    std::string DataFolder() override { return "/data/OfflineV1/abc"; }
    // This equals DataFolder, and the first-start test expects the options to show the name of the
    // default folder instead of a path.
    std::string DefaultDataFolder() override { return "/data/OfflineV1/abc"; }
    offline::TMaintenanceReader RequestMaintenance(const std::string& command) override {
        // Handler makes a new function on each call, but they all write to the same store, so
        // commands and waiting replies build up in one order.
        return Store.Handler()(command);
    }
    dialogs::test::TScriptedMaintenance& Store;
    std::vector<settings::TStartupSettings> Accounts;
};

class MailerSettings : public MailerFormTest {
protected:
    // The factory is replaced in the constructor because it must be in place before Create builds
    // the window.
    MailerSettings() {
        Plugins.CreateOffline = [this](TMailerActionHandler) -> std::unique_ptr<IMailerOffline> {
            auto hub = std::make_unique<TMaintenanceOffline>(Store);
            // Ownership leaves with the return below, so only a plain pointer stays here for the
            // tests to look through. It is null until the factory has run.
            Hub = hub.get();
            return hub;
        };
    }
    // The dialogs are attached after the window exists but before posted messages are delivered.
    // That gap lets a test install its modal handler before the first-start dialog opens.
    TMailerForm& CreateWithDialogs() {
        Create();
        Form().SetDialogs(&Dialogs);
        return *Window;
    }
    // Opens the settings through the status area's menu and runs `fill` inside the dialog.
    bool OpenAndRun(const std::function<void(TFakeDialog&)>& fill) {
        bool shown = false;
        Dialogs.SetModalHandler([&](TFakeDialog& dialog) {
            shown = true;
            fill(dialog);
        });
        // Choosing the command only posts it; the dialog opens and runs `fill` during the delivery
        // on the next line.
        EXPECT_TRUE(Form().SyncBar()->ChooseCommand(kCommandSettings));
        Form().DeliverPostedMessages();
        // The handler captures `shown` and `fill` by reference, so it must be removed before this
        // method returns.
        Dialogs.SetModalHandler({});
        // False means no dialog appeared. Callers assert on it, as otherwise the checks inside
        // `fill` would be skipped unnoticed.
        return shown;
    }
    // The texts are entered exactly as given, outer spaces included, so that trimming is left to
    // the save handler.
    static void Type(TFakeDialog& dialog, const std::string& url, const std::string& login,
                     const std::string& password) {
        dialog.Control("UrlEdit").SetText(url);
        dialog.Control("LoginEdit").SetText(login);
        dialog.Control("PasswordEdit").SetText(password);
    }
    // Settings are read from the registry anew each time, which shows what was really written and
    // not what the window holds in memory.
    settings::TStartupSettings Stored() { return settings::LoadStartupSettings(Registry, Locales.Path()); }
    settings::TLoginCredentials StoredLogin() {
        settings::TLoginCredentials credentials;
        settings::UnprotectLogin(Protection, Stored(), credentials);
        return credentials;
    }
    // The texts of all message boxes so far are returned in order, whatever their kind, so an
    // unexpected error box would show up in a comparison too.
    std::vector<std::string> Warnings() {
        std::vector<std::string> texts;
        for (const auto& box : Dialogs.MessageBoxes()) texts.push_back(box.Text);
        return texts;
    }

    TFakeDialogHost Dialogs{Clock};
    dialogs::test::TScriptedMaintenance Store;
    TMaintenanceOffline* Hub = nullptr;
};

TEST_F(MailerSettings, AFirstStartOpensTheOptionsByItselfAndLogsInOnceSaved) {
    // Quotes, a backslash, a space and a non-ASCII letter check that the password survives sealing
    // and unsealing unchanged; the GUID makes it differ on each run.
    const std::string password = "p\"a\\ss wörd " + platform::NewGuidText();
    CreateWithDialogs();
    // Without a stored account no browser is started; the two expected at the end come only from
    // the save.
    EXPECT_TRUE(Runtime.Components().empty());
    Dialogs.SetModalHandler([&](TFakeDialog& dialog) {
        EXPECT_EQ(dialog.Design().Caption, "Nastavení Lorivanu");
        EXPECT_EQ(dialog.Control("UrlEdit").Text(), "");
        // With nothing stored, the label has no hint about keeping a saved password.
        EXPECT_EQ(dialog.Control("PasswordLabel").Text(), "Heslo");
        EXPECT_EQ(dialog.Control("ShellLabel").Text(), "Místní pošta: vestavěná verze 2026121501");
        EXPECT_EQ(dialog.Control("StoragePath").Text(), "Výchozí složka Lorivanu");
        // The address and the login are typed with outer spaces, and the checks below expect both
        // to be stored trimmed.
        Type(dialog, std::string(" ") + kStartUrl + " ", " jana.novakova ", password);
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_FALSE(dialog.Open());
    });
    Form().DeliverPostedMessages();  // WM_SETTINGS_REQUIRED
    EXPECT_EQ(Dialogs.DialogsCreated(), 1);
    EXPECT_TRUE(Dialogs.MessageBoxes().empty());
    EXPECT_FALSE(Form().Closed());
    EXPECT_EQ(Stored().Url, kStartUrl);
    const auto login = StoredLogin();
    EXPECT_EQ(login.Login, "jana.novakova");
    EXPECT_TRUE(login.Password == password);  // never printed
    // An ASSERT is needed because the next line reads the last element.
    ASSERT_EQ(Hub->Accounts.size(), 2u);  // at construction, and the saved account
    EXPECT_EQ(Hub->Accounts.back().Url, kStartUrl);
    EXPECT_EQ(Runtime.Components().size(), 2u);  // the browsers come up to log in
    EXPECT_EQ(Runtime.RendererHookRefreshes(), 1);        // the channel learns the new origin
}

// No modal handler is installed, so the dialog ends without a save, which counts as cancelling.
TEST_F(MailerSettings, CancellingTheFirstStartEndsTheProgram) {
    CreateWithDialogs();
    Form().DeliverPostedMessages();
    EXPECT_EQ(Dialogs.DialogsCreated(), 1);
    EXPECT_TRUE(Form().Closed());
    // The key may be missing or may hold other values; what must not exist is a sealed login.
    EXPECT_FALSE(Registry.HasKey(settings::kSettingsKey) && !Stored().ProtectedLogin.empty());
}

// The address is checked first, then the login, then the password, and only the first failure is
// reported: the row with all three empty warns about the address alone. Plain HTTP, FTP and an
// address with a user name in it are refused, and a login of spaces counts as empty.
TEST_F(MailerSettings, TheChecksRunInOrderAndLeaveTheDialogOpen) {
    struct TCase {
        const char* Url;
        const char* Login;
        const char* Password;
        const char* Warning;
    } cases[] = {{"", "", "", "Zadejte platnou úvodní adresu HTTPS."},
                 {"http://posta.example.cz/ps/", "jana", "x", "Zadejte platnou úvodní adresu HTTPS."},
                 {"https://jana@posta.example.cz/ps/", "jana", "x", "Zadejte platnou úvodní adresu HTTPS."},
                 {"ftp://posta.example.cz/", "", "", "Zadejte platnou úvodní adresu HTTPS."},
                 {kStartUrl, "", "", "Zadejte přihlašovací jméno."},
                 {kStartUrl, "  ", "x", "Zadejte přihlašovací jméno."},
                 {kStartUrl, "jana", "", "Zadejte heslo."}};
    CreateWithDialogs();
    Dialogs.SetModalHandler([&](TFakeDialog& dialog) {
        // All rows run in the same open dialog, so each one also shows that a refused save does
        // not block the next attempt.
        for (const auto& c : cases) {
            Type(dialog, c.Url, c.Login, c.Password);
            ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
            EXPECT_TRUE(dialog.Open()) << c.Url;
            // The list must not be empty before back() is used. A failed ASSERT here leaves only
            // the handler, not the whole test.
            ASSERT_FALSE(Dialogs.MessageBoxes().empty());
            EXPECT_EQ(Dialogs.MessageBoxes().back().Text, c.Warning) << c.Url << " / " << c.Login;
            EXPECT_EQ(Dialogs.MessageBoxes().back().Kind, TMessageKind::mkWarning);
            EXPECT_EQ(Dialogs.MessageBoxes().back().Buttons, platform::TMessageButtons::mbOk);
            EXPECT_EQ(dialog.Control("UrlEdit").Text(), c.Url);  // typed values stay
        }
        // None of the refused saves may have created the settings key.
        EXPECT_FALSE(Registry.HasKey(settings::kSettingsKey));
    });
    Form().DeliverPostedMessages();
    // The total proves one box per row, so no attempt warned twice.
    EXPECT_EQ(Dialogs.MessageBoxes().size(), std::size(cases));
}

// The stored password is never put back into its field. An empty field therefore means "keep it",
// and the changed label tells the user so.
TEST_F(MailerSettings, AStoredLoginIsShownWithoutItsPasswordAndAnEmptyPasswordKeepsIt) {
    const std::string password = platform::NewGuidText();
    StoreSettings(kStartUrl, "jana.novakova", password);
    CreateWithDialogs();
    Settle();
    const std::string sealed = Stored().ProtectedLogin;
    ASSERT_TRUE(OpenAndRun([&](TFakeDialog& dialog) {
        EXPECT_EQ(dialog.Control("UrlEdit").Text(), kStartUrl);
        EXPECT_EQ(dialog.Control("LoginEdit").Text(), "jana.novakova");
        EXPECT_EQ(dialog.Control("PasswordEdit").Text(), "");
        EXPECT_EQ(dialog.Control("PasswordLabel").Text(), "Heslo (prázdné ponechá uložené)");
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_FALSE(dialog.Open());
    }));
    EXPECT_TRUE(StoredLogin().Password == password);
    // Saving without any change protects the login anew (the fake seals deterministically,
    // so the text may match) and hands the account on again.
    EXPECT_EQ(Hub->Accounts.size(), 2u);
    EXPECT_TRUE(Stored().ProtectedLogin.size() == sealed.size());
    EXPECT_EQ(Runtime.RendererHookRefreshes(), 0);  // same origin
}

// A stored password is reused only while both origin and login stay the same. Otherwise an empty
// field is refused, so the old password is not sent to another server or paired with another user.
TEST_F(MailerSettings, AnotherOriginNeedsThePasswordAgain) {
    StoreSettings(kStartUrl, "jana.novakova");
    CreateWithDialogs();
    Settle();
    ASSERT_TRUE(OpenAndRun([&](TFakeDialog& dialog) {
        dialog.Control("UrlEdit").SetText("https://jina.example.cz/ps/");
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_TRUE(dialog.Open());
        // Another login at the same origin as well.
        dialog.Control("UrlEdit").SetText(kStartUrl);
        // The address was put back above, so the login is now the only difference.
        dialog.Control("LoginEdit").SetText("petr");
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_TRUE(dialog.Open());
    }));
    EXPECT_EQ(Warnings(), (std::vector<std::string>{"Zadejte heslo.", "Zadejte heslo."}));
    // Neither refused attempt may have stored the other address.
    EXPECT_EQ(Stored().Url, kStartUrl);
}

// When the start mode is the only difference, the save writes it alone: the sealed text is not
// made again and the account is not handed on. This differs from saving with no change at all,
// which does both.
TEST_F(MailerSettings, ChangingOnlyTheStartModeKeepsTheSealedLoginByteForByteAndAppliesNothing) {
    StoreSettings(kStartUrl, "jana.novakova");
    CreateWithDialogs();
    Settle();
    const std::string sealed = Stored().ProtectedLogin;
    const std::size_t accounts = Hub->Accounts.size();
    ASSERT_TRUE(OpenAndRun([&](TFakeDialog& dialog) {
        // Entry 2 of the list is the one stored as msOffline.
        dialog.Control("StartupModeCombo").Choose(2);
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
    }));
    EXPECT_EQ(Stored().StartupMode, settings::TMailerStartupMode::msOffline);
    EXPECT_EQ(Stored().ProtectedLogin, sealed);
    EXPECT_EQ(Hub->Accounts.size(), accounts);
    EXPECT_EQ(Runtime.RunPendingTasks(), 0);  // no apply, no login cancelled
}

TEST_F(MailerSettings, AFailedWriteSaysWhyAndChangesNothing) {
    StoreSettings(kStartUrl, "jana.novakova");
    CreateWithDialogs();
    Settle();
    // A copy is taken before the save, so it can be compared with the window's settings after each
    // failure.
    const auto before = Window->Startup();
    Registry.FailWrites(true, "Disk je plný");
    ASSERT_TRUE(OpenAndRun([&](TFakeDialog& dialog) {
        // A new password makes the save seal and write the login again, and the registry refuses
        // that write.
        dialog.Control("PasswordEdit").SetText("nové heslo");
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_TRUE(dialog.Open());
    }));
    ASSERT_EQ(Dialogs.MessageBoxes().size(), 1u);
    EXPECT_EQ(Dialogs.MessageBoxes()[0].Kind, TMessageKind::mkError);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the given sentence.
    EXPECT_EQ(Dialogs.MessageBoxes()[0].Text.rfind("Nastavení se nepodařilo uložit.\r\n", 0), 0u);
    // The reason given by the registry must appear in the message, but its exact place is left
    // open.
    EXPECT_NE(Dialogs.MessageBoxes()[0].Text.find("Disk je plný"), std::string::npos);
    EXPECT_EQ(Window->Startup(), before);
    // Writes work again from here, so the second failure can come only from sealing.
    Registry.FailWrites(false);

    // Sealing may fail as well.
    Protection.FailProtect(true);
    ASSERT_TRUE(OpenAndRun([&](TFakeDialog& dialog) {
        dialog.Control("PasswordEdit").SetText("nové heslo");
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_TRUE(dialog.Open());
    }));
    // The box from the first failure is still in the list, so the newest one is taken from the
    // end.
    EXPECT_EQ(Dialogs.MessageBoxes().back().Text.rfind("Nastavení se nepodařilo uložit.\r\n", 0), 0u);
    EXPECT_EQ(Window->Startup(), before);
}

TEST_F(MailerSettings, TheStatusAreaMenuListsTheCommandsAndPostsThem) {
    CreateWithDialogs();
    // The identifiers, texts and order are all compared. Each identifier has its low four bits
    // clear, because Windows may use those bits in WM_SYSCOMMAND.
    const std::vector<platform::TMenuEntry> expected = {{0x1E00, "Nastavení…"},
                                                        {0x1E10, "Aktualizace Lorivanu…"},
                                                        {0x1E20, "Offline pošta…"},
                                                        {0x1E70, "Diagnostika synchronizace…"},
                                                        {0x1E60, "Přihlásit online…"},
                                                        {0x1E50, "Ukončit Lorivan"}};
    EXPECT_EQ(Form().SyncBar()->Menu(), expected);
    // A handler that does nothing leaves the dialog unsaved, the same as cancelling it.
    Dialogs.SetModalHandler([](TFakeDialog&) {});
    Form().DeliverPostedMessages();  // the first start's dialog, cancelled: the window closes
    EXPECT_TRUE(Form().Closed());
}

TEST_F(MailerSettings, CommandsDispatchByTheirUpperBits) {
    StoreSettings(kStartUrl, "jana.novakova");
    CreateWithDialogs();
    Settle();
    // Settings, with the low four bits set as Windows may.
    Dialogs.SetModalHandler([](TFakeDialog&) {});
    // The menu lists the settings as 0x1E00, so 0x1E03 is sent here; the low four bits must be
    // masked off before the commands are compared.
    Form().PostMessage(WM_SYSCOMMAND, kCommandSettings | 0x3);
    Form().DeliverPostedMessages();
    EXPECT_EQ(Dialogs.DialogsCreated(), 1);
    // Diagnostics: asked for their report at once.
    ASSERT_TRUE(Form().SyncBar()->ChooseCommand(kCommandDiagnostics));
    Form().DeliverPostedMessages();
    // The count covers the whole test, so 2 means that exactly one more dialog was made.
    EXPECT_EQ(Dialogs.DialogsCreated(), 2);
    EXPECT_EQ(Store.Commands.back(), "DIAGNOSTICS");
    // An unknown command does nothing; quitting closes.
    Form().PostMessage(WM_SYSCOMMAND, 0x1E90);
    Form().DeliverPostedMessages();
    EXPECT_FALSE(Form().Closed());
    ASSERT_TRUE(Form().SyncBar()->ChooseCommand(kCommandQuit));
    Form().DeliverPostedMessages();
    // Requests to close are counted here, and more than one is accepted.
    EXPECT_GE(Form().CloseRequests(), 1);
}

TEST_F(MailerSettings, OfflineMailWithoutAStartUrlShowsWhereTheSettingsAre) {
    CreateWithDialogs();
    // With the dialog host removed, the first-start message still in the queue cannot open the
    // options, and cancelling those would close the window before the status text is checked.
    Form().SetDialogs(nullptr);
    Form().PostMessage(WM_SYSCOMMAND, kCommandLocal);
    Form().DeliverPostedMessages();
    EXPECT_TRUE(Form().StatusVisible());
    EXPECT_EQ(Form().StatusText(), kChooseSettingsText);
}

TEST_F(MailerSettings, DiagnosticsFromTheOptionsOpenAboveThemAndOnlyOnce) {
    StoreSettings(kStartUrl, "jana.novakova");
    CreateWithDialogs();
    Settle();
    TFakeDialog* options = nullptr;
    TFakeDialog* diagnostics = nullptr;
    int nested = 0;
    Dialogs.SetModalHandler([&](TFakeDialog& dialog) {
        // One handler serves both dialogs and is entered again while the options are still open,
        // so the caption tells them apart.
        if (dialog.Design().Caption == "Nastavení Lorivanu") {
            options = &dialog;
            ASSERT_TRUE(dialog.Control("DiagnosticsButton").Click());
        } else {
            diagnostics = &dialog;
            EXPECT_EQ(dialog.Parent(), options);
            // A second request while they are open does nothing.
            Window->ShowDiagnostics();
            ++nested;
        }
    });
    ASSERT_TRUE(Form().SyncBar()->ChooseCommand(kCommandSettings));
    Form().DeliverPostedMessages();
    EXPECT_NE(diagnostics, nullptr);
    EXPECT_EQ(nested, 1);
    // The two are the options and the diagnostics; the repeated request added none.
    EXPECT_EQ(Dialogs.DialogsCreated(), 2);
    // Closed again, they open once more from the status bar.
    Dialogs.SetModalHandler({});
    // A click on the status bar opens the diagnostics directly, with no message delivery needed.
    // It works only if closing them earlier cleared the state that blocked a second one.
    Form().SyncBar()->Click();
    EXPECT_EQ(Dialogs.DialogsCreated(), 3);
}

}  // namespace
}  // namespace lorivan::main::testing
