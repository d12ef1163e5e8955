// The options dialog's page "Místní pošta": the data folder, one row per database, and the
// maintenance commands, each answered by a JSON reply that the page polls for.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "dialogs/OptionsForm.h"

namespace lorivan::dialogs {

using json = nlohmann::json;
using platform::TControlDesign;
using platform::TControlKind;
using platform::TMessageButtons;
using platform::TMessageKind;
using platform::TMessageResult;

namespace {

constexpr const char* kStorageHint =
    "Každá schránka má vlastní databázi. Volné místo uvnitř využije nová pošta. Optimalizací ho "
    "můžete vrátit systému. Sloupec Čekající uvádí počet nevyřízených změn.";

// A reply member that is missing or of the wrong type: the reply cannot be shown.
struct TUnreadableReply : std::runtime_error {
    TUnreadableReply() : std::runtime_error("unreadable maintenance reply") {}
};

// find gives end() for a value that is not an object too, so that case also throws. The returned
// reference points into `object`, which must outlive it.
const json& Member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) throw TUnreadableReply();
    return *it;
}
std::string RequiredString(const json& object, const char* name) {
    const json& value = Member(object, name);
    if (!value.is_string()) throw TUnreadableReply();
    return value.get<std::string>();
}
// Accepts JSON integers only: 3 passes, while 3.0 and "3" throw.
std::int64_t RequiredInt(const json& object, const char* name) {
    const json& value = Member(object, name);
    if (!value.is_number_integer()) throw TUnreadableReply();
    return value.get<std::int64_t>();
}
const json& RequiredObject(const json& object, const char* name) {
    const json& value = Member(object, name);
    if (!value.is_object()) throw TUnreadableReply();
    return value;
}

// Changes the ASCII letters A to Z only. Bytes of UTF-8 sequences stay as they are, so "Č" and "č"
// remain different.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}
// Compares the text and does not ask the file system: "/Data/A" equals "/data/a", but "/data/a/"
// with its trailing slash does not.
bool SameFolder(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// "/data/mail/" gives "/data" and "/mail" gives "/". The root stays "/", since the loop keeps the
// last character, and a name without a slash comes back unchanged.
std::string ParentOf(const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return trimmed;
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}
// "/data/mail/" gives "mail"; without trimming the trailing slash the result would be empty. For
// "/" it is empty.
std::string LastComponent(const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Turns the reply's failure code into a text for the user. An unknown or empty code gets the
// general last sentence.
std::string MoveFailureText(const std::string& code) {
    if (code == "occupied") return "Cílová podsložka již obsahuje soubory. Vyberte jinou složku.";
    if (code == "target")
        return "Vyberte kratší cestu na místním disku mimo původní datovou složku. Odkazy na složky nelze použít.";
    if (code == "full") return "Na cílovém disku není dost místa. Původní složka zůstala zachována.";
    if (code == "integrity") return "Ověření databází se nezdařilo. Lorivan dál používá původní složku.";
    if (code == "busy") return "Složku používá jiná instance Lorivanu. Zkuste to znovu po jejím ukončení.";
    if (code == "locked") return "Databáze je uzamčená. Před přesunem odemkněte místní poštu.";
    if (code == "location") return "Datová složka není dostupná. Připojte původní disk.";
    return "Přesun se nezdařil. Ověřte dostupnost a oprávnění složky na místním disku.";
}

// The counterpart for the other commands; "full" and "integrity" read differently here than after
// a move. "busy" is absent because ShowMaintenanceReply handles it earlier, keeping the rows.
std::string CommandFailureText(const std::string& code) {
    if (code == "full") return "Pro optimalizaci není dost volného místa na disku.";
    if (code == "integrity")
        return "Kontrola zjistila poškození. Uchovejte celou datovou složku pro obnovu. Místní kopii nemažte.";
    if (code == "locked")
        return "Databázi nelze odemknout. Přihlaste se znovu. Pokud potíže trvají, uchovejte data pro obnovu.";
    if (code == "location") return "Datový disk není dostupný. Čekám na jeho připojení.";
    return "Databázi se nepodařilo zpracovat. Uchovejte data pro obnovu a zkuste kontrolu znovu.";
}

// Suspends the list's painting for one reply, also when showing it fails half-way.
class TUpdateBracket {
public:
    explicit TUpdateBracket(platform::IDialogControl& list) : FList(list) { FList.SetUpdating(true); }
    ~TUpdateBracket() { FList.SetUpdating(false); }

private:
    platform::IDialogControl& FList;
};

}  // namespace

// Only lays out the page. The buttons that act on the store start disabled: ShowDataFolder enables
// the two folder buttons, ShowMaintenanceReply the other three once a reply tells what is
// possible.
void TMailerOptionsForm::BuildStoragePage() {
    auto& w = *FWindow;
    auto add = [&](TControlKind kind, const char* name, platform::TRect bounds, std::string text = {}) {
        TControlDesign d;
        d.Kind = kind;
        d.Name = name;
        d.Bounds = bounds;
        d.Text = std::move(text);
        d.Page = kStoragePage;
        return d;
    };
    // Shown until the first "ready" reply, which replaces it with a text that includes the engine
    // version.
    w.Add(add(TControlKind::ckLabel, "EngineLabel", {14, 12, 560, 18},
              "SQLite Multiple Ciphers  ·  ChaCha20-Poly1305  ·  Klíče chrání Windows"));
    w.Add(add(TControlKind::ckLabel, "TotalLabel", {14, 36, 560, 18}));
    TControlDesign pathLabel = add(TControlKind::ckLabel, "PathLabel", {14, 65, 0, 0}, "Umístění");
    pathLabel.Buddy = "StoragePath";
    w.Add(pathLabel);
    TControlDesign path = add(TControlKind::ckEdit, "StoragePath", {76, 60, 242, 23});
    path.ReadOnly = true;
    w.Add(path);
    TControlDesign change = add(TControlKind::ckButton, "ChangeFolderButton", {326, 57, 128, 29}, "Změnit složku…");
    change.Enabled = false;
    w.Add(change).SetOnClick([this] { ChangeFolderClick(true); });
    TControlDesign byDefault = add(TControlKind::ckButton, "DefaultFolderButton", {462, 57, 112, 29}, "Výchozí složka");
    byDefault.Enabled = false;
    w.Add(byDefault).SetOnClick([this] { ChangeFolderClick(false); });
    TControlDesign list = add(TControlKind::ckList, "StorageList", {14, 95, 560, 149});
    // AddRow in ShowMaintenanceReply passes its cells in this order. The widths add up to 536 of
    // the list's 560, so a wider column has 24 to spare.
    list.Columns = {{"Schránka", 208, false}, {"Zprávy", 68, true}, {"Čekající", 72, true},
                    {"Velikost", 94, true}, {"Volné místo", 94, true}};
    w.Add(list);
    TControlDesign status = add(TControlKind::ckLabel, "StorageStatus", {14, 249, 560, 35});
    status.WordWrap = true;
    w.Add(status);
    TControlDesign progress = add(TControlKind::ckProgress, "MoveProgress", {14, 284, 560, 7});
    progress.Visible = false;
    w.Add(progress);
    TControlDesign check = add(TControlKind::ckButton, "CheckButton", {14, 296, 159, 29}, "Zkontrolovat databáze");
    check.Enabled = false;
    // This string is sent to the hub unchanged and is also compared in SendMaintenance and
    // ShowMaintenanceReply, so it must be the same in each place.
    w.Add(check).SetOnClick([this] { MaintenanceClick("CHECK"); });
    TControlDesign optimize = add(TControlKind::ckButton, "OptimizeButton", {181, 296, 115, 29}, "Optimalizovat");
    optimize.Enabled = false;
    w.Add(optimize).SetOnClick([this] { MaintenanceClick("OPTIMIZE"); });
    TControlDesign remove = add(TControlKind::ckButton, "RemoveButton", {394, 296, 180, 29}, "Odstranit místní kopii…");
    remove.Enabled = false;
    w.Add(remove).SetOnClick([this] { MaintenanceClick("REMOVE"); });
}

// The injected check takes precedence. The error_code overload makes an unreachable disk or a
// missing permission count as "does not exist" instead of throwing.
bool TMailerOptionsForm::FolderExists(const std::string& folder) const {
    if (folder.empty()) return false;
    if (FEnvironment.DirectoryExists) return FEnvironment.DirectoryExists(folder);
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
}

void TMailerOptionsForm::SetStatus(const std::string& text) { Control("StorageStatus").SetText(text); }

// Call it after the login field is filled: the login is copied here, and the questions before a
// move or a removal name this copy even if the user edits the field later. FDefaultFolder is set
// before ShowDataFolder, which compares against it. Nothing is requested yet; that happens when
// the page is opened.
void TMailerOptionsForm::SetupStorage(const std::string& folder, offline::TRequestMaintenance handler,
                                      const std::string& defaultFolder) {
    FStoredLogin = Control("LoginEdit").Text();
    FOnMaintenance = std::move(handler);
    FDefaultFolder = defaultFolder;
    ShowDataFolder(folder);
}

// Makes `folder` the current one and derives the path text, the hints and the three folder buttons
// from it. PollStorage passes FDataFolder itself, for which the assignment changes nothing. An
// empty folder means that no login is stored yet.
void TMailerOptionsForm::ShowDataFolder(const std::string& folder) {
    FDataFolder = folder;
    auto& path = Control("StoragePath");
    std::string shown;
    if (folder.empty())
        shown = "Nejprve uložte přihlášení";
    else if (SameFolder(folder, FDefaultFolder))
        shown = "Výchozí složka Lorivanu";
    else {
        // The parent is shown, without the subfolder that holds the data: "/mnt/big/Lorivan-abc"
        // appears as "/mnt/big". The full path is in the hint.
        shown = ParentOf(folder);
        // Long paths stay whole: the hint shows them anyway, and shortening them costs.
        if (shown.size() < 260) shown = path.FitPath(shown, path.ClientWidth() - 12);
    }
    path.SetText(shown);
    path.ShowFromStart();
    path.SetHint(folder);
    auto& folderButton = Control("FolderButton");
    folderButton.SetHint(folder);
    // Checked anew on each call, so a disk that has gone disables the button. ShowMaintenanceReply
    // later reads this state as "the folder exists".
    folderButton.SetEnabled(FolderExists(folder));
    const bool canChange = !FDefaultFolder.empty() && !folder.empty();
    Control("ChangeFolderButton").SetEnabled(canChange);
    Control("DefaultFolderButton").SetEnabled(canChange && !SameFolder(folder, FDefaultFolder));
}

void TMailerOptionsForm::PageChanged() {
    const bool storage = Control("Pages").Index() == kStoragePage;
    Control("SaveAndLoginButton").SetVisible(!storage);
    Control("CancelButton").SetText(storage ? "Zavřít" : "&Zrušit");
    // Each visit to the page refreshes the overview, but a pending reply is left alone, as a
    // second request would replace its reader.
    if (storage && !FReadReply) SendMaintenance("INFO");
}

// FCommand keeps its value after the reply has arrived, so it counts only together with a reader.
// A pending "INFO" merely reads and may be abandoned; the other commands must finish before the
// dialog closes.
bool TMailerOptionsForm::CheckClose() { return !(FReadReply && FCommand != "INFO"); }

// Works out the target only to compare it and to show it in the question. The command itself
// carries just the parent folder, which stays empty for the default folder.
void TMailerOptionsForm::ChangeFolderClick(bool pickFolder) {
    if (FReadReply || FDefaultFolder.empty()) return;
    std::string parent;
    std::string target = FDefaultFolder;
    if (pickFolder) {
        const std::string current = ParentOf(FDataFolder);
        // Starts the picker at the present parent folder only if that still exists.
        const std::string start = !FDataFolder.empty() && FolderExists(current) ? current : std::string();
        const std::string chosen = FWindow->PickFolder("Vyberte složku pro místní poštu a přílohy", start);
        if (chosen.empty()) return;
        parent = chosen;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        // With the default folder "/home/u/mail/0123456789abcdefXYZ" and the choice "/mnt/big/"
        // the target is "/mnt/big/Lorivan-0123456789abcdef": the last component is cut to 16
        // characters. The root is replaced by an empty string, otherwise the path would begin with
        // "//".
        target = (parent == "/" ? std::string() : parent) + "/Lorivan-" + LastComponent(FDefaultFolder).substr(0, 16);
    }
    if (SameFolder(target, FDataFolder)) {
        SetStatus("Tuto složku již používáte.");
        return;
    }
    const std::string text = "Přesunout místní poštu pro přihlášení " + FStoredLogin + "?\r\n\r\n" + target +
                             "\r\n\r\nPřesunou se databáze všech schránek, přílohy, koncepty i čekající změny. "
                             "Po ověření nové kopie Lorivan odstraní původní databáze. "
                             "Změna se provede hned po potvrzení.";
    if (FWindow->MessageBox(TMessageKind::mkConfirmation, text, TMessageButtons::mbYesNo, TMessageResult::mrNo) ==
        TMessageResult::mrYes)
        MoveStorage(parent);
}

// Moves without asking; the question belongs to ChangeFolderClick. It can be called from outside,
// so it repeats the guards. An empty parent asks for the default folder.
void TMailerOptionsForm::MoveStorage(const std::string& parentFolder) {
    if (FReadReply || FDefaultFolder.empty()) return;
    SendMaintenance("MOVE:" + parentFolder);
}

// Only the removal is confirmed first, since it also deletes drafts that were not sent. An answer
// other than Yes sends nothing.
void TMailerOptionsForm::MaintenanceClick(const std::string& command) {
    if (FReadReply) return;
    if (command == "REMOVE") {
        const std::string text = "Odstranit místní kopii všech schránek pro přihlášení " + FStoredLogin +
                                 "?\r\n\r\nSmažou se i neodeslané koncepty a čekající změny. "
                                 "Pošta na serveru zůstane beze změny. Tuto akci nelze vrátit.";
        if (FWindow->MessageBox(TMessageKind::mkWarning, text, TMessageButtons::mbYesNo, TMessageResult::mrNo) !=
            TMessageResult::mrYes)
            return;
    }
    SendMaintenance(command);
}

void TMailerOptionsForm::FolderClick() {
    // The folder is tested again because it may have vanished since the button was enabled. A
    // missing OpenFolder handler leads to the same warning as a failed opening.
    const bool opened = FolderExists(FDataFolder) && FEnvironment.OpenFolder && FEnvironment.OpenFolder(FDataFolder);
    if (!opened)
        FWindow->MessageBox(TMessageKind::mkWarning, "Datovou složku se nepodařilo otevřít.", TMessageButtons::mbOk,
                            TMessageResult::mrOk);
}

// Locks the controls, shows the progress text, and then keeps the reader that PollStorage will ask
// for the reply. "INFO" leaves closing, diagnostics and the general page available; the other
// commands block them until the reply.
void TMailerOptionsForm::SendMaintenance(const std::string& command) {
    if (!FOnMaintenance) return;
    // rfind with position 0 tests the start of the text only. For "MOVE:/mnt/big" FCommand becomes
    // "MOVE", while the handler gets the whole string.
    const bool move = command.rfind("MOVE:", 0) == 0;
    FCommand = move ? "MOVE" : command;
    const bool info = FCommand == "INFO";
    Control("DiagnosticsButton").SetEnabled(info);
    Control("Pages").SetPageEnabled(kGeneralPage, info);
    Control("CancelButton").SetEnabled(info);
    for (const char* name : {"ChangeFolderButton", "DefaultFolderButton", "CheckButton", "OptimizeButton",
                             "RemoveButton", "SaveAndLoginButton"})
        Control(name).SetEnabled(false);
    Control("MoveProgress").SetVisible(move);
    if (move) Control("FolderButton").SetEnabled(false);
    if (move)
        SetStatus("Přesouvám a ověřuji databáze s přílohami. U velkých schránek může přesun chvíli trvat.");
    else if (info)
        SetStatus("Načítám přehled databází…");
    else if (FCommand == "REMOVE")
        SetStatus("Odstraňuji místní kopii…");
    else if (FCommand == "CHECK")
        SetStatus("Kontroluji integritu všech databází…");
    else
        SetStatus("Kontroluji a optimalizuji databáze. U velkých schránek to může trvat několik minut.");
    // A retry for a missing disk may have left two seconds here.
    FStoragePoll->SetInterval(100);
    FReadReply = FOnMaintenance(command);
    FStoragePoll->SetEnabled(true);
}

// The timer's handler has three cases: no reader means the wait for a missing disk is over, an
// empty reply means the work is still running, and any other text ends the command.
void TMailerOptionsForm::PollStorage() {
    if (!FReadReply) {
        // The two-second retry while the data disk is missing.
        FStoragePoll->SetEnabled(false);
        FStoragePoll->SetInterval(100);
        // Once the user has left the page the retries stop; PageChanged sends a new request on
        // return.
        if (Control("Pages").Index() == kStoragePage && FOnMaintenance) {
            FReadReply = FOnMaintenance("INFO");
            FStoragePoll->SetEnabled(true);
        }
        return;
    }
    const std::string reply = FReadReply();
    if (reply.empty()) return;
    // The timer and the reader are cleared before the reply is shown, because showing it may start
    // the next request or the retry. Clearing them afterwards would cancel that.
    FStoragePoll->SetEnabled(false);
    FReadReply = nullptr;
    for (const char* name : {"DiagnosticsButton", "CancelButton", "SaveAndLoginButton"})
        Control(name).SetEnabled(true);
    Control("Pages").SetPageEnabled(kGeneralPage, true);
    Control("MoveProgress").SetVisible(false);
    // Restores the folder buttons that SendMaintenance disabled. It must run before
    // ShowMaintenanceReply, which reads the state of FolderButton.
    ShowDataFolder(FDataFolder);
    try {
        ShowMaintenanceReply(reply);
    } catch (const std::exception&) {
        SetStatus("Přehled databází se nepodařilo načíst.");
    }
    // A running timer here means that another "INFO" is on its way, after a move or for a missing
    // disk. The note must survive until that reply, or its status text would replace the result of
    // the move.
    if (!FStoragePoll->Enabled()) FMoveNote.clear();
}

// Treats a move first, then "busy", then other failures, and last the results. The first two keep
// the rows already in the list, the rest clear them. A result with missing or mistyped members
// throws to PollStorage.
void TMailerOptionsForm::ShowMaintenanceReply(const std::string& text) {
    // With exceptions switched off, invalid text yields a discarded value, which is not an object
    // either.
    json reply = json::parse(text, nullptr, false);
    if (!reply.is_object()) reply = json::object();  // counts as a failure without a code
    // Only a boolean true counts as success; "ok": 1 is a failure.
    const bool ok = reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
    const std::string code = reply.contains("code") && reply["code"].is_string() ? reply["code"].get<std::string>() : "";
    auto& list = Control("StorageList");
    TUpdateBracket bracket(list);
    auto& check = Control("CheckButton");
    auto& optimize = Control("OptimizeButton");
    auto& remove = Control("RemoveButton");
    // Read before the list is cleared: it tells whether an earlier overview is still on screen, to
    // which the buttons can return.
    const bool hasRows = list.RowCount() > 0;

    if (FCommand == "MOVE") {
        if (ok) {
            const json& result = RequiredObject(reply, "result");
            const std::string state = RequiredString(result, "state");
            const std::string folder = RequiredString(result, "folder");
            // Only an explicit false reports leftover files; a missing member or one of another
            // type counts as cleaned.
            const bool cleaned = !(result.contains("cleaned") && result["cleaned"].is_boolean()) ||
                                 result["cleaned"].get<bool>();
            ShowDataFolder(folder);
            // Kept in a member because the "INFO" sent next sets the status line itself; the note
            // is shown again with its reply.
            FMoveNote = state == "unchanged" ? "Tuto složku již používáte."
                        : cleaned ? "Lorivan používá novou datovou složku. Přesun a kontrola proběhly v pořádku."
                                  : "Nová složka je aktivní. Některé původní soubory se nepodařilo odstranit.";
            SendMaintenance("INFO");
        } else {
            SetStatus(MoveFailureText(code));
            check.SetEnabled(hasRows);
            // FReusable still holds the value of the last "ready" reply, which matches the rows
            // left in the list.
            optimize.SetEnabled(check.Enabled() && FReusable > 0);
            remove.SetEnabled(check.Enabled());
        }
        return;
    }
    if (code == "busy") {
        SetStatus("Probíhá synchronizace nebo se data používají. Počkejte na dokončení a zkuste akci znovu.");
        // Allowed even without rows, so that there is a way to try again.
        check.SetEnabled(true);
        optimize.SetEnabled(hasRows && FReusable > 0);
        remove.SetEnabled(hasRows);
        return;
    }
    // From here on the old overview no longer applies, and an error below must not leave its rows
    // and totals on screen.
    list.ClearRows();
    Control("TotalLabel").SetText({});
    if (!ok) {
        SetStatus(CommandFailureText(code));
        if (code == "location" && Control("Pages").Index() == kStoragePage) {
            // No reader: the next tick sends "INFO" again (PollStorage).
            FStoragePoll->SetInterval(2000);
            FStoragePoll->SetEnabled(true);
        }
        // Set by ShowDataFolder just before, so it means that the folder exists. Removal is
        // offered only for a database that cannot be unlocked; after damage the text asks the user
        // to keep the data.
        const bool folderOpen = Control("FolderButton").Enabled();
        check.SetEnabled(folderOpen);
        remove.SetEnabled(folderOpen && code == "locked");
        return;
    }
    const json& result = RequiredObject(reply, "result");
    const std::string state = RequiredString(result, "state");
    // Without a ready store there are no figures to read, and the buttons stay disabled as
    // SendMaintenance left them.
    if (state != "ready") {
        SetStatus(!FMoveNote.empty()      ? FMoveNote
                  : state == "removed" ? "Místní kopie byla odstraněna. Pošta na serveru zůstala zachována."
                                       : "Místní kopie zatím není vytvořena. Zapnete ji v nabídce Offline pošta.");
        return;
    }
    const bool hasFolder = result.contains("folder") && result["folder"].is_string();
    ShowDataFolder(hasFolder ? result["folder"].get<std::string>() : FDataFolder);
    Control("EngineLabel")
        .SetText("SQLite " + RequiredString(result, "engine") +
                 " (Multiple Ciphers)  ·  ChaCha20-Poly1305  ·  Ochrana klíčů Windows DPAPI");
    // The size from the previous "ready" reply, needed for the space freed by "OPTIMIZE": from 5
    // MiB to 3 MiB reports 2 MiB. FBytes starts at 0, so a first reply never claims any.
    const std::int64_t previous = FBytes;
    FBytes = RequiredInt(result, "bytes");
    FReusable = RequiredInt(result, "free");
    const json& rows = Member(result, "rows");
    if (!rows.is_array()) throw TUnreadableReply();
    const TNumberFormat& format = FEnvironment.Format;
    for (const json& row : rows) {
        if (!row.is_object()) throw TUnreadableReply();
        const std::string name = RequiredString(row, "name");
        const std::int64_t messages = RequiredInt(row, "messages");
        // A negative message count means that there is none to show: both cells keep the dash, and
        // "pending" is not read, so it may be absent.
        std::string messagesText = "\u2013", pendingText = "\u2013";
        if (messages >= 0) {
            messagesText = std::to_string(messages);
            pendingText = std::to_string(RequiredInt(row, "pending"));
        }
        list.AddRow({name, messagesText, pendingText, FormatByteSize(RequiredInt(row, "bytes"), format),
                     FormatByteSize(RequiredInt(row, "free"), format)});
    }
    char total[512];
    // One row is not counted as a mailbox, so four rows show 3. The formatted temporaries live
    // until the call ends, which keeps their c_str() pointers valid, and snprintf cuts the text to
    // fit the buffer.
    std::snprintf(total, sizeof total, "Schránky: %d    ·    Databáze celkem: %s    ·    Volné místo uvnitř: %s",
                  static_cast<int>(rows.size()) - 1, FormatByteSize(FBytes, format).c_str(),
                  FormatByteSize(FReusable, format).c_str());
    Control("TotalLabel").SetText(total);
    check.SetEnabled(true);
    remove.SetEnabled(true);
    optimize.SetEnabled(FReusable > 0);
    // The result of a move takes precedence over the texts of the commands.
    if (!FMoveNote.empty())
        SetStatus(FMoveNote);
    else if (FCommand == "CHECK")
        SetStatus("Kontrola dokončena. Všechny databáze jsou v pořádku.");
    else if (FCommand == "OPTIMIZE")
        SetStatus("Optimalizace i kontrola proběhly v pořádku." +
                  (FBytes < previous ? " Uvolněno na disku: " + FormatByteSize(previous - FBytes, format) + "."
                                     : std::string()));
    else
        SetStatus(kStorageHint);
}

}  // namespace lorivan::dialogs
