// TMailerOptionsForm: the modal settings dialog of the main window. The page "Obecné" edits
// the startup settings and hands them to the main window's save handler, which checks and
// stores them; the page "Místní pošta" (OptionsStorage.cpp) shows the local copy of the mail
// and runs the store's maintenance commands through the offline hub.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/Formats.h"
#include "offline/DataFolder.h"
#include "platform/Dialogs.h"
#include "settings/Settings.h"

namespace lorivan::dialogs {

// The save handler: trimmed URL and login, the password as typed, the two switches, the
// locale and the start mode. True: the settings were accepted and stored.
using TSaveOptionsEvent = std::function<bool(
    const std::string& url, const std::string& login, const std::string& password,
    bool openPreviewLinksExternally, bool offerOfflineOnDisconnect,
    const std::string& chromiumLocale, settings::TMailerStartupMode startupMode)>;

// What the dialog needs from the system; tests replace the folder checks and the shell.
struct TOptionsEnvironment {
    std::string LocalesFolder = settings::LocalesFolder();
    TNumberFormat Format = UserNumberFormat();
    // Empty: std::filesystem decides, and the folder opens through nothing (fails).
    std::function<bool(const std::string& folder)> DirectoryExists;
    std::function<bool(const std::string& folder)> OpenFolder;
};

inline constexpr int kGeneralPage = 0;
inline constexpr int kStoragePage = 1;
inline constexpr const char* kKeepPasswordLabel = "Heslo (prázdné ponechá uložené)";

class TMailerOptionsForm {
public:
    TMailerOptionsForm(platform::IDialogHost& owner, TOptionsEnvironment environment = {});
    ~TMailerOptionsForm();
    TMailerOptionsForm(const TMailerOptionsForm&) = delete;
    TMailerOptionsForm& operator=(const TMailerOptionsForm&) = delete;

    platform::IDialogWindow& Window() { return *FWindow; }
    // A control by its design name ("UrlEdit", "StorageList", ...).
    platform::IDialogControl& Control(const std::string& name);

    // The general page.
    void SelectChromiumLocale(const std::string& code);
    std::string SelectedChromiumLocale();
    settings::TMailerStartupMode SelectedStartupMode();
    void SetOnSave(TSaveOptionsEvent onSave) { FOnSave = std::move(onSave); }
    void SetOnDiagnostics(std::function<void()> onClick);

    // The storage page: the folder to show, the hub's maintenance handler and the default
    // data folder of the current login.
    void SetupStorage(const std::string& folder, offline::TRequestMaintenance handler,
                      const std::string& defaultFolder);
    void MoveStorage(const std::string& parentFolder);

    platform::TModalResult ShowModal() { return FWindow->ShowModal(); }

    // State, for the main window and tests.
    const std::string& Command() const { return FCommand; }
    bool ReplyPending() const { return static_cast<bool>(FReadReply); }
    const std::string& DataFolder() const { return FDataFolder; }

private:
    void BuildGeneralPage();
    void BuildStoragePage();
    void SaveClick();
    bool CheckClose();
    void PageChanged();
    void ChangeFolderClick(bool pickFolder);
    void MaintenanceClick(const std::string& command);
    void FolderClick();
    void SendMaintenance(const std::string& command);
    void PollStorage();
    void ShowDataFolder(const std::string& folder);
    void ShowMaintenanceReply(const std::string& text);
    void SetStatus(const std::string& text);
    bool FolderExists(const std::string& folder) const;

    TOptionsEnvironment FEnvironment;
    std::unique_ptr<platform::IDialogWindow> FWindow;
    std::unique_ptr<platform::IWindowTimer> FStoragePoll;
    TSaveOptionsEvent FOnSave;
    std::vector<std::string> FLocaleCodes;

    std::string FDataFolder;
    std::string FDefaultFolder;
    std::string FCommand;
    std::string FStoredLogin;
    std::string FMoveNote;
    offline::TRequestMaintenance FOnMaintenance;
    offline::TMaintenanceReader FReadReply;
    std::int64_t FBytes = 0;
    std::int64_t FReusable = 0;
};

}  // namespace lorivan::dialogs
