// TMailerForm: the system commands, the options dialog with its save handler, and the sync
// diagnostics.
#include <exception>

#include "dialogs/DiagnosticsForm.h"
#include "dialogs/OptionsForm.h"
#include "main/AutoLoginUrls.h"
#include "main/MailerForm.h"
#include "main/SystemCommands.h"

namespace lorivan::main {

using platform::TMessageButtons;
using platform::TMessageKind;
using platform::TMessageResult;

void TMailerForm::WMSysCommand(intptr_t wParam) {
    // Windows uses the low four bits of a system command itself, so they are cleared before the
    // comparison: 0xF063 arrives in the switch as 0xF060. A kCommand constant with any of those
    // bits set would never match.
    const intptr_t command = wParam & ~static_cast<intptr_t>(0xF);
    switch (command) {
        case kCommandLocal:
        case kCommandOnline:
            // Both flags are set before ApplyStartUrl runs. The local command passes false, so no
            // login is attempted; the online command clears local startup and asks for one.
            FStart.SetInitialLaunch(false);
            FStart.SetLocalStartup(command == kCommandLocal);
            ApplyStartUrl(command == kCommandOnline);
            break;
        case kCommandDiagnostics: ShowDiagnostics(); break;
        case kCommandClose:
            // The close box's rule: hidden while local message windows stay open.
            if (!OnCloseBox()) FForm->Close();
            break;
        case kCommandSettings: OpenSettings(); break;
        case kCommandUpdates:
            if (ShowUpdateDialog()) FForm->Close();
            break;
        case kCommandQuit: FForm->Close(); break;
        default: break;
    }
}

TMessageResult TMailerForm::SettingsMessage(TMessageKind kind, const std::string& text) {
    if (FOptionsForm) return FOptionsForm->Window().MessageBox(kind, text, TMessageButtons::mbOk, TMessageResult::mrOk);
    return FForm->MessageBox(kind, text, TMessageButtons::mbOk, TMessageResult::mrOk);
}

// Fills the dialog from FStartup and runs it modally. Storing happens while it is still open,
// through SaveOptions; what the main page needs afterwards is decided here by comparing FStartup
// with a copy taken beforehand.
bool TMailerForm::OpenSettings() {
    platform::IDialogHost* host = FForm->Dialogs();
    if (!host) {
        if (FOptions.Plugins.OpenSettingsDialog) return FOptions.Plugins.OpenSettingsDialog(*this);
        ShowStatus(kChooseSettingsText);
        return false;
    }
    // Must be a copy: SaveOptions replaces FStartup while the dialog is shown.
    const settings::TStartupSettings before = FStartup;
    dialogs::TOptionsEnvironment environment;
    environment.LocalesFolder = FOptions.LocalesFolder;
    environment.OpenFolder = [system = FOptions.Platform.System](const std::string& folder) {
        return system->ShellOpen(folder);
    };
    dialogs::TMailerOptionsForm form(*host, environment);
    // Declared after the form and so destroyed before it: FOptionsForm is null again on every way
    // out, exceptions included, before the dialog it points to goes away.
    struct TShown {
        dialogs::TMailerOptionsForm*& Slot;
        ~TShown() { Slot = nullptr; }
    } shown{FOptionsForm};
    FOptionsForm = &form;

    form.Control("ShellLabel").SetText(FOffline ? FOffline->ShellInfo(FMainId.load()) : std::string());
    form.Control("PreviewLinksCheck").SetChecked(FStartup.OpenPreviewLinksExternally);
    form.Control("OfferOfflineCheck").SetChecked(FStartup.OfferOfflineOnDisconnect);
    // The enum's numeric value serves as the combo index, so the entries must stay in the order of
    // TMailerStartupMode.
    form.Control("StartupModeCombo").SetIndex(static_cast<int>(FStartup.StartupMode));
    form.SelectChromiumLocale(FStartup.ChromiumLocale);
    // The account fields are filled only when the stored login can be unprotected. The password
    // itself is never put into the dialog; the label changes instead, and an empty password field
    // then means the stored one.
    if (!UrlOrigin(FStartup.Url).empty()) {
        settings::TLoginCredentials stored;  // the password goes with it at the end of the block
        if (settings::UnprotectLogin(*FOptions.Platform.DataProtection, FStartup, stored)) {
            form.Control("UrlEdit").SetText(FStartup.Url);
            form.Control("LoginEdit").SetText(stored.Login);
            form.Control("PasswordLabel").SetText(dialogs::kKeepPasswordLabel);
        }
    }
    form.SetOnSave([this](const std::string& url, const std::string& login, const std::string& password,
                          bool preview, bool offer, const std::string& locale, settings::TMailerStartupMode mode) {
        return SaveOptions(url, login, password, preview, offer, locale, mode);
    });
    // Passing the dialog's own window places the diagnostics above the options rather than behind
    // them.
    form.SetOnDiagnostics([this, &form] { ShowDiagnostics(&form.Window()); });
    offline::TRequestMaintenance maintenance;
    if (FOffline)
        maintenance = [this](const std::string& command) { return FOffline->RequestMaintenance(command); };
    form.SetupStorage(FOffline ? FOffline->DataFolder() : std::string(), maintenance,
                      FOffline ? FOffline->DefaultDataFolder() : std::string());

    const bool saved = form.ShowModal() == platform::TModalResult::mrOk;
    // An installer is waiting, so the window closes and the new settings are not applied to a page
    // that is about to go; they are already stored.
    if (!FPendingInstaller.empty()) {
        FForm->Close();
        return saved;
    }
    if (saved) {
        // A changed address or protected login reloads with a login attempt. The preview option
        // alone only rebinds the pages, while a change of just the locale, offline offer or
        // startup mode does neither.
        if (FStartup.Url != before.Url || FStartup.ProtectedLogin != before.ProtectedLogin)
            ApplyStartUrl(true);
        else if (FStartup.OpenPreviewLinksExternally != before.OpenPreviewLinksExternally)
            ApplyPreviewPreference(FStartup.OpenPreviewLinksExternally);
    }
    return saved;
}

// Each failed check shows a message and returns false, which keeps the dialog open. FStartup
// changes only after the registry write has succeeded.
bool TMailerForm::SaveOptions(const std::string& url, const std::string& login, const std::string& password,
                              bool openPreviewLinksExternally, bool offerOfflineOnDisconnect,
                              const std::string& chromiumLocale, settings::TMailerStartupMode startupMode) {
    const std::string origin = UrlOrigin(url);
    if (origin.empty()) {
        SettingsMessage(TMessageKind::mkWarning, "Zadejte platnou úvodní adresu HTTPS.");
        return false;
    }
    if (login.empty()) {
        SettingsMessage(TMessageKind::mkWarning, "Zadejte přihlašovací jméno.");
        return false;
    }
    auto& protection = *FOptions.Platform.DataProtection;
    settings::TLoginCredentials stored;
    const bool haveStored = settings::UnprotectLogin(protection, FStartup, stored);
    settings::TLoginCredentials entered(login, password);
    // An empty password stands for the stored one only with the same origin and the same login. A
    // new path on the same server keeps it; another server or login name requires it to be typed
    // again.
    if (entered.Password.empty() && origin == UrlOrigin(FStartup.Url) && haveStored && stored.Login == login)
        entered.Password = stored.Password;
    if (entered.Password.empty()) {
        SettingsMessage(TMessageKind::mkWarning, "Zadejte heslo.");
        return false;
    }
    const bool optionsChanged = openPreviewLinksExternally != FStartup.OpenPreviewLinksExternally ||
                                offerOfflineOnDisconnect != FStartup.OfferOfflineOnDisconnect ||
                                startupMode != FStartup.StartupMode || chromiumLocale != FStartup.ChromiumLocale;
    // Reuses the protected login as it is when only options changed. With just the offline offer
    // toggled and the password left empty, the stored password was filled in above, so all
    // comparisons hold. The whole address counts here, not its origin, because ProtectLogin takes
    // the address too. Saving with nothing changed gives false and protects the login anew.
    const bool keepLogin = optionsChanged && url == FStartup.Url && haveStored && stored.Login == entered.Login &&
                           stored.Password == entered.Password;

    settings::TStartupSettings next;
    next.Url = url;
    next.OpenPreviewLinksExternally = openPreviewLinksExternally;
    next.OfferOfflineOnDisconnect = offerOfflineOnDisconnect;
    next.ChromiumLocale = chromiumLocale;
    next.StartupMode = startupMode;
    // Protecting and saving may both throw. They work on `next`, so after a failure the settings
    // in force are still the old ones.
    try {
        next.ProtectedLogin = keepLogin ? FStartup.ProtectedLogin : settings::ProtectLogin(protection, url, entered);
        next.Save(*FOptions.Platform.Registry, FOptions.LocalesFolder);
    } catch (const std::exception& error) {
        SettingsMessage(TMessageKind::mkError, std::string("Nastavení se nepodařilo uložit.\r\n") + error.what());
        return false;
    }
    // Read before the assignment below overwrites the old address.
    const std::string oldOrigin = UrlOrigin(FStartup.Url);
    FStartup = next;
    // With a new login the hub gets the account from the updated FStartup, and a login run still
    // armed with the earlier one ends.
    if (!keepLogin) {
        if (FOffline) FOffline->SetAccount(FStartup);
        CancelPendingLogin();
        // The channel script carries the account's origin: documents opened from now on get
        // the one of the new URL.
        if (FRuntime && origin != oldOrigin) FRuntime->RefreshRendererHook();
    }
    return true;
}

void TMailerForm::ShowDiagnostics(platform::IDialogHost* owner) {
    // The flag stops a second diagnostics window from opening over the first. The hub check also
    // covers the maintenance callback below, which uses FOffline without testing it.
    if (FClosing || FDiagnosticsOpen || !FOffline) return;
    platform::IDialogHost* host = owner ? owner : FForm->Dialogs();
    if (!host) {
        if (FOptions.Plugins.OpenSyncDiagnostics) FOptions.Plugins.OpenSyncDiagnostics(*this);
        return;
    }
    // Resets the flag however the block is left, so a dialog that throws does not block the next
    // attempt.
    struct TOpen {
        bool& Flag;
        ~TOpen() { Flag = false; }
    } open{FDiagnosticsOpen};
    FDiagnosticsOpen = true;
    try {
        dialogs::TSyncDiagnosticsForm form(*host);
        form.Connect([this](const std::string& command) { return FOffline->RequestMaintenance(command); },
                     [this] {
                         // Tested at each request, not when the dialog opens, since the browser's
                         // state and closing can change while it is shown.
                         if (FBrowserReady && !FClosing) SyncMainPage("manual");
                     });
        form.ShowModal();
    } catch (const std::exception&) {
        // A dialog that cannot be built shows nothing; the window goes on.
    }
}

}  // namespace lorivan::main
