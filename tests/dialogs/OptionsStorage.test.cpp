// The options dialog's storage page on the fakes: every reply text by command and code, the
// list and totals, the buttons, the confirmations, closing rules and the retry while the
// data disk is missing.
#include <gtest/gtest.h>

#include <set>

#include "dialogs/OptionsForm.h"
#include "tests/dialogs/DialogsTestKit.h"
#include "tests/fakes/FakeDialogs.h"

namespace lorivan::dialogs {
namespace {

using fakes::TFakeDialog;
using platform::TMessageKind;
using platform::TMessageResult;

// The default folder, which ends in 32 hexadecimal digits. The subfolder made for a chosen place
// is "Lorivan-" with 16 of these digits, so kMoved is what the form derives when the user picks
// /media/disk.
constexpr const char* kDefault = "/home/eva/.local/share/LorivanCEF/OfflineV1/0123456789abcdef0123456789abcdef";
constexpr const char* kMoved = "/media/disk/Lorivan-0123456789abcdef";
// The status text after a successful overview that has no note of its own to show.
constexpr const char* kHint =
    "Každá schránka má vlastní databázi. Volné místo uvnitř využije nová pošta. Optimalizací ho můžete vrátit "
    "systému. Sloupec Čekající uvádí počet nevyřízených změn.";

// Builds a successful INFO reply. The totals are given separately and not summed from the rows, so
// a caller can change them alone. The defaults agree with kThreeRows: 1048576 + 1572864 + 524288 =
// 3145728. Text in extra lands inside "result" after the rows and must begin with a comma.
std::string Ready(const std::string& rows, std::int64_t bytes = 3145728, std::int64_t free = 4096,
                  const std::string& extra = "") {
    return R"({"ok":true,"code":"","result":{"state":"ready","engine":"3.46.1","bytes":)" + std::to_string(bytes) +
           R"(,"free":)" + std::to_string(free) + R"(,"rows":[)" + rows + "]" + extra + "}}";
}
// The first row is the shared database. Its message count of -1 marks it as no mailbox: the form
// shows dashes for its counts and leaves it out of the number of mailboxes.
const std::string kThreeRows =
    R"({"name":"Společné","messages":-1,"pending":0,"bytes":1048576,"free":0},)"
    R"({"name":"Doručená pošta","messages":1200,"pending":3,"bytes":1572864,"free":4096},)"
    R"({"name":"Odeslaná","messages":15,"pending":0,"bytes":524288,"free":0})";

// Runs the storage page against a scripted store. Setup connects the form to it, opening the page
// or clicking a button puts a command into Store.Commands, and Reply answers that command and
// moves the virtual clock so the form's poll picks the answer up. Nothing on the page changes
// between the two steps, which lets tests look at the waiting state first.
class StoragePage : public ::testing::Test {
protected:
    StoragePage() {
        Environment.Format = test::SpacedCzech();
        // Both callbacks look at the fixture's members when called, so a test can unplug a disk or
        // make opening fail long after the form was built.
        Environment.DirectoryExists = [this](const std::string& folder) { return Folders.count(folder) > 0; };
        Environment.OpenFolder = [this](const std::string& folder) {
            Opened.push_back(folder);
            return OpenWorks;
        };
        // The default folder and the target disk exist from the start. kMoved does not, and tests
        // that use it as a present folder insert it themselves.
        Folders = {kDefault, "/media/disk"};
        Form = std::make_unique<TMailerOptionsForm>(Host, Environment);
        // The confirmations for removing and moving quote this login.
        Form->Control("LoginEdit").SetText("eva.novakova");
    }
    TFakeDialog& Dialog() { return static_cast<TFakeDialog&>(Form->Window()); }
    fakes::TFakeControl& C(const std::string& name) { return Dialog().Control(name); }
    std::string Status() { return C("StorageStatus").Text(); }
    // Tells the form where the data is, how to reach the store and which folder is the default
    // one. It sends no command, and a second call on the same form replaces the folder.
    void Setup(const std::string& folder = kDefault) { Form->SetupStorage(folder, Store.Handler(), kDefault); }
    void OpenStoragePage() { C("Pages").Choose(kStoragePage); }
    // Answers the waiting command and lets the poll timer see it.
    void Reply(const std::string& reply) {
        // If there is no command to answer, the ASSERT ends only this helper and the calling test
        // carries on, so the first reported failure is the one to look at.
        ASSERT_TRUE(Store.Answer(reply));
        // 100 ms is enough for a poll and far below the two seconds of the missing-disk retry, so
        // a reply doesn't set off a retry by itself.
        Clock.AdvanceBy(100);
    }
    // Needs Setup first, because opening the page is what sends the INFO answered here.
    void ShowOverview(const std::string& rows = kThreeRows) {
        OpenStoragePage();
        Reply(Ready(rows));
    }

    fakes::TVirtualClock Clock;
    fakes::TFakeDialogHost Host{Clock};
    TOptionsEnvironment Environment;
    // The folders that exist as far as the form can tell. Erasing one plays an unplugged disk.
    std::set<std::string> Folders;
    // Records each attempt to open a folder, including those that OpenWorks makes fail.
    std::vector<std::string> Opened;
    bool OpenWorks = true;
    test::TScriptedMaintenance Store;
    // Declared last and so destroyed first, while the store, the folders and the host that the
    // form uses still exist.
    std::unique_ptr<TMailerOptionsForm> Form;
};

TEST_F(StoragePage, OpeningThePageAsksForTheOverviewAndShowsEveryDatabase) {
    Setup();
    // Setup alone must stay silent; the overview is asked for only once the page is shown.
    EXPECT_TRUE(Store.Commands.empty());
    OpenStoragePage();
    EXPECT_EQ(Store.Commands, std::vector<std::string>{"INFO"});
    EXPECT_EQ(Status(), "Načítám přehled databází…");
    EXPECT_EQ(C("CancelButton").Text(), "Zavřít");
    EXPECT_FALSE(C("SaveAndLoginButton").Visible());
    // While only the overview runs, the general page, diagnostics and closing stay available.
    EXPECT_TRUE(C("Pages").PageEnabled(kGeneralPage));
    EXPECT_TRUE(C("DiagnosticsButton").Enabled());
    EXPECT_TRUE(C("CancelButton").Enabled());
    EXPECT_FALSE(C("CheckButton").Enabled());
    Clock.AdvanceBy(500);  // nothing yet: the page keeps waiting
    EXPECT_TRUE(Form->ReplyPending());

    Reply(Ready(kThreeRows));
    EXPECT_FALSE(Form->ReplyPending());
    auto& list = C("StorageList");
    ASSERT_EQ(list.RowCount(), 3);
    // The -1 message count turns both counts into dashes, although pending is 0 in the reply. A
    // real 0, as in the third row, is shown as a number.
    EXPECT_EQ(list.Row(0), (std::vector<std::string>{"Společné", "–", "–", "1 MiB", "0 B"}));
    // 1572864 / 1048576 = 1.5, written with the Czech decimal comma, and 4096 / 1024 = 4 KiB.
    EXPECT_EQ(list.Row(1), (std::vector<std::string>{"Doručená pošta", "1200", "3", "1,5 MiB", "4 KiB"}));
    EXPECT_EQ(list.Row(2), (std::vector<std::string>{"Odeslaná", "15", "0", "512 KiB", "0 B"}));
    // Zero means that each begin of a list update was matched by an end; a leftover level would
    // keep the list from repainting.
    EXPECT_EQ(list.UpdateDepth(), 0);
    // Two mailboxes out of three rows, since the shared database is not counted. The sizes come
    // from the reply's totals: 3145728 bytes are 3 MiB.
    EXPECT_EQ(C("TotalLabel").Text(),
              "Schránky: 2    ·    Databáze celkem: 3 MiB    ·    Volné místo uvnitř: 4 KiB");
    EXPECT_EQ(C("EngineLabel").Text(),
              "SQLite 3.46.1 (Multiple Ciphers)  ·  ChaCha20-Poly1305  ·  Ochrana klíčů Windows DPAPI");
    EXPECT_EQ(Status(), kHint);
    EXPECT_TRUE(C("CheckButton").Enabled());
    EXPECT_TRUE(C("RemoveButton").Enabled());
    // The reply reports 4096 free bytes, so there is something to give back.
    EXPECT_TRUE(C("OptimizeButton").Enabled());
    EXPECT_TRUE(C("FolderButton").Enabled());
    EXPECT_TRUE(C("ChangeFolderButton").Enabled());
    EXPECT_FALSE(C("DefaultFolderButton").Enabled());  // already the default folder
    EXPECT_EQ(C("StoragePath").Text(), "Výchozí složka Lorivanu");

    // Back on the general page the buttons read as before; nothing more is asked.
    C("Pages").Choose(kGeneralPage);
    EXPECT_EQ(C("CancelButton").Text(), "&Zrušit");
    EXPECT_TRUE(C("SaveAndLoginButton").Visible());
    // Still only the INFO sent when the page was opened.
    EXPECT_EQ(Store.Commands.size(), 1u);
}

TEST_F(StoragePage, TheFolderFieldNamesWhereTheDataIs) {
    // An empty folder stands for the time before a login has been saved, when there is nothing to
    // open or move.
    Form->SetupStorage("", Store.Handler(), "");
    EXPECT_EQ(C("StoragePath").Text(), "Nejprve uložte přihlášení");
    EXPECT_FALSE(C("FolderButton").Enabled());
    EXPECT_FALSE(C("ChangeFolderButton").Enabled());

    Folders.insert(kMoved);
    Form->SetupStorage(kMoved, Store.Handler(), kDefault);
    // The field shows the parent, which is the folder the user chose. The full path with the
    // generated subfolder is in the hint.
    EXPECT_EQ(C("StoragePath").Text(), "/media/disk");
    EXPECT_EQ(C("StoragePath").Hint(), kMoved);
    EXPECT_EQ(C("FolderButton").Hint(), kMoved);
    EXPECT_TRUE(C("DefaultFolderButton").Enabled());

    // A long parent is shortened to the field, with an ellipsis.
    const std::string deep = "/media/disk/" + std::string(80, 'x') + "/Lorivan-0123456789abcdef";
    Form->SetupStorage(deep, Store.Handler(), kDefault);
    const std::string shown = C("StoragePath").Text();
    EXPECT_NE(shown.find("…"), std::string::npos);
    // Compared in bytes, so the ellipsis, three bytes in UTF-8, counts against the shortening.
    EXPECT_LT(shown.size(), deep.size());
    EXPECT_EQ(C("StoragePath").Hint(), deep);

    // The default folder is recognised whatever the letter case.
    std::string upper = kDefault;
    // Changes only the last four characters, "cdef" to "CDEF", so the path differs from kDefault
    // in nothing but case.
    upper.replace(upper.size() - 4, 4, "CDEF");
    Form->SetupStorage(upper, Store.Handler(), kDefault);
    EXPECT_EQ(C("StoragePath").Text(), "Výchozí složka Lorivanu");
}

TEST_F(StoragePage, FailureTextsOfTheOtherCommandsByCode) {
    // The codes "occupied" and "target" have texts of their own only after a move. For a check
    // they fall into the general text, as "storage" and an empty code do.
    const std::pair<const char*, const char*> cases[] = {
        {"full", "Pro optimalizaci není dost volného místa na disku."},
        {"integrity", "Kontrola zjistila poškození. Uchovejte celou datovou složku pro obnovu. Místní kopii nemažte."},
        {"locked", "Databázi nelze odemknout. Přihlaste se znovu. Pokud potíže trvají, uchovejte data pro obnovu."},
        {"location", "Datový disk není dostupný. Čekám na jeho připojení."},
        {"occupied", "Databázi se nepodařilo zpracovat. Uchovejte data pro obnovu a zkuste kontrolu znovu."},
        {"target", "Databázi se nepodařilo zpracovat. Uchovejte data pro obnovu a zkuste kontrolu znovu."},
        {"storage", "Databázi se nepodařilo zpracovat. Uchovejte data pro obnovu a zkuste kontrolu znovu."},
        {"", "Databázi se nepodařilo zpracovat. Uchovejte data pro obnovu a zkuste kontrolu znovu."}};
    Setup();
    ShowOverview();
    for (const auto& [code, text] : cases) {
        // Forces the button on so that each case can start, whatever state the previous reply left
        // it in.
        C("CheckButton").SetEnabled(true);
        ASSERT_TRUE(C("CheckButton").Click());
        EXPECT_EQ(Status(), "Kontroluji integritu všech databází…");
        // A check locks closing, the general page and diagnostics while it runs, unlike the
        // overview, which leaves all three available.
        EXPECT_FALSE(C("CancelButton").Enabled());
        EXPECT_FALSE(C("Pages").PageEnabled(kGeneralPage));
        EXPECT_FALSE(C("DiagnosticsButton").Enabled());
        Reply(std::string(R"({"ok":false,"code":")") + code + R"("})");
        EXPECT_EQ(Status(), text) << code;
        // A failed check empties the list, because the figures shown may no longer hold. A failed
        // move and a busy store keep it.
        EXPECT_EQ(C("StorageList").RowCount(), 0) << code;
        EXPECT_TRUE(C("CheckButton").Enabled()) << code;  // the folder exists
        // Removal stays possible only for a database that can't be unlocked. With the other codes
        // the texts tell the user to keep the data or to wait, and the button is off.
        EXPECT_EQ(C("RemoveButton").Enabled(), std::string(code) == "locked") << code;
        EXPECT_FALSE(C("OptimizeButton").Enabled()) << code;
        EXPECT_TRUE(C("CancelButton").Enabled());
        if (std::string(code) == "location") {
            // The retry loop of a missing disk; answered at once by the next overview.
            Clock.AdvanceBy(2000);
            ASSERT_EQ(Store.Commands.back(), "INFO");
            // Answers the retry's INFO, so the next case's reply goes to its own check and not to
            // this command.
            Reply(Ready(kThreeRows));
        }
    }
}

TEST_F(StoragePage, FailureTextsAfterAMoveByCodeKeepTheList) {
    const std::pair<const char*, const char*> cases[] = {
        {"occupied", "Cílová podsložka již obsahuje soubory. Vyberte jinou složku."},
        {"target", "Vyberte kratší cestu na místním disku mimo původní datovou složku. Odkazy na složky nelze použít."},
        {"full", "Na cílovém disku není dost místa. Původní složka zůstala zachována."},
        {"integrity", "Ověření databází se nezdařilo. Lorivan dál používá původní složku."},
        {"busy", "Složku používá jiná instance Lorivanu. Zkuste to znovu po jejím ukončení."},
        {"locked", "Databáze je uzamčená. Před přesunem odemkněte místní poštu."},
        {"location", "Datová složka není dostupná. Připojte původní disk."},
        {"storage", "Přesun se nezdařil. Ověřte dostupnost a oprávnění složky na místním disku."},
        {"", "Přesun se nezdařil. Ověřte dostupnost a oprávnění složky na místním disku."}};
    Setup();
    ShowOverview();
    for (const auto& [code, text] : cases) {
        // Calls the move directly, without the folder picker and the confirmation, which have a
        // test of their own.
        Form->MoveStorage("/media/disk");
        EXPECT_EQ(Store.Commands.back(), "MOVE:/media/disk");
        EXPECT_EQ(Form->Command(), "MOVE");
        EXPECT_TRUE(C("MoveProgress").Visible());
        EXPECT_FALSE(C("FolderButton").Enabled());
        EXPECT_EQ(Status(), "Přesouvám a ověřuji databáze s přílohami. U velkých schránek může přesun chvíli trvat.");
        Reply(std::string(R"({"ok":false,"code":")") + code + R"("})");
        EXPECT_EQ(Status(), text) << code;
        EXPECT_FALSE(C("MoveProgress").Visible());
        // The old folder stays in use after a failed move, so its rows and its buttons remain
        // valid.
        EXPECT_EQ(C("StorageList").RowCount(), 3) << code;
        EXPECT_TRUE(C("CheckButton").Enabled());
        EXPECT_TRUE(C("RemoveButton").Enabled());
        EXPECT_TRUE(C("OptimizeButton").Enabled());  // 4 KiB reusable
        EXPECT_TRUE(C("FolderButton").Enabled());
    }
    // No command is left over, so a failed move sends no overview after it. Only a successful one
    // does.
    EXPECT_EQ(Store.Waiting(), 0u);
}

TEST_F(StoragePage, ABusyStoreKeepsTheListAndOffersTheCommandsAgain) {
    Setup();
    ShowOverview();
    ASSERT_TRUE(C("OptimizeButton").Click());
    EXPECT_EQ(Status(), "Kontroluji a optimalizuji databáze. U velkých schránek to může trvat několik minut.");
    // A busy store says nothing about the state of the databases, so unlike the other failures of
    // these commands it leaves the rows and the buttons in place.
    Reply(R"({"ok":false,"code":"busy"})");
    EXPECT_EQ(Status(), "Probíhá synchronizace nebo se data používají. Počkejte na dokončení a zkuste akci znovu.");
    EXPECT_EQ(C("StorageList").RowCount(), 3);
    EXPECT_TRUE(C("CheckButton").Enabled());
    EXPECT_TRUE(C("OptimizeButton").Enabled());
    EXPECT_TRUE(C("RemoveButton").Enabled());
}

TEST_F(StoragePage, SuccessTextsOfCheckOptimizeAndRemove) {
    Setup();
    OpenStoragePage();
    // Starts from 10 MiB in total with 2 MiB of it reusable, which gives the optimisation below
    // something to free.
    Reply(Ready(kThreeRows, 10 * 1024 * 1024, 2 * 1024 * 1024));
    ASSERT_TRUE(C("CheckButton").Click());
    Reply(Ready(kThreeRows, 10 * 1024 * 1024, 2 * 1024 * 1024));
    EXPECT_EQ(Status(), "Kontrola dokončena. Všechny databáze jsou v pořádku.");

    ASSERT_TRUE(C("OptimizeButton").Click());
    // The total falls from 10 MiB to 8 MiB and the reusable space from 2 MiB to 0, hence the 2 MiB
    // in the text.
    Reply(Ready(kThreeRows, 8 * 1024 * 1024, 0));
    EXPECT_EQ(Status(), "Optimalizace i kontrola proběhly v pořádku. Uvolněno na disku: 2 MiB.");
    EXPECT_FALSE(C("OptimizeButton").Enabled());  // nothing left to give back

    // Optimising again frees nothing: no freed size is appended.
    C("OptimizeButton").SetEnabled(true);
    // The same figures as before, 8 MiB and nothing reusable, so the difference is zero and the
    // sentence about freed space is dropped.
    ASSERT_TRUE(C("OptimizeButton").Click());
    Reply(Ready(kThreeRows, 8 * 1024 * 1024, 0));
    EXPECT_EQ(Status(), "Optimalizace i kontrola proběhly v pořádku.");

    // Removal asks first; No sends nothing.
    Host.QueueAnswer(TMessageResult::mrNo);
    // Taken before the click so that the check shows a refused confirmation sent nothing.
    const std::size_t before = Store.Commands.size();
    ASSERT_TRUE(C("RemoveButton").Click());
    EXPECT_EQ(Store.Commands.size(), before);
    ASSERT_FALSE(Host.MessageBoxes().empty());
    const auto& asked = Host.MessageBoxes().back();
    EXPECT_EQ(asked.Kind, TMessageKind::mkWarning);
    // No is the default, so pressing Enter by reflex does not delete unsent drafts.
    EXPECT_EQ(asked.DefaultButton, TMessageResult::mrNo);
    EXPECT_EQ(asked.Text,
              "Odstranit místní kopii všech schránek pro přihlášení eva.novakova?\r\n\r\nSmažou se i neodeslané "
              "koncepty a čekající změny. Pošta na serveru zůstane beze změny. Tuto akci nelze vrátit.");
    Host.QueueAnswer(TMessageResult::mrYes);
    ASSERT_TRUE(C("RemoveButton").Click());
    EXPECT_EQ(Store.Commands.back(), "REMOVE");
    EXPECT_EQ(Status(), "Odstraňuji místní kopii…");
    // This reply has neither rows nor sizes; the state alone decides the text, clears the list and
    // turns the buttons off.
    Reply(R"({"ok":true,"result":{"state":"removed"}})");
    EXPECT_EQ(Status(), "Místní kopie byla odstraněna. Pošta na serveru zůstala zachována.");
    EXPECT_EQ(C("StorageList").RowCount(), 0);
    EXPECT_FALSE(C("CheckButton").Enabled());
    EXPECT_FALSE(C("RemoveButton").Enabled());
}

TEST_F(StoragePage, AnEmptyStateLeavesTheMaintenanceButtonsOff) {
    Setup();
    OpenStoragePage();
    // The state "empty" is a success without databases, so it gets a text of its own and not a
    // failure text.
    Reply(R"({"ok":true,"result":{"state":"empty"}})");
    EXPECT_EQ(Status(), "Místní kopie zatím není vytvořena. Zapnete ji v nabídce Offline pošta.");
    for (const char* name : {"CheckButton", "OptimizeButton", "RemoveButton"}) EXPECT_FALSE(C(name).Enabled()) << name;
}

TEST_F(StoragePage, UnreadableRepliesShowTheirTexts) {
    Setup();
    OpenStoragePage();
    // Text that can't be parsed counts as a failed command without a code. The replies below parse
    // and claim success but have a faulty result, which gives a different text.
    Reply("this is no JSON");
    EXPECT_EQ(Status(), "Databázi se nepodařilo zpracovat. Uchovejte data pro obnovu a zkuste kontrolu znovu.");

    // The number is how many rows remain in the list. The cases go from a missing result through
    // missing or wrongly typed fields to faulty rows: B lacks "pending", and in the last one a
    // bare 7 stands in place of a row.
    const std::pair<std::string, int> broken[] = {
        {R"({"ok":true})", 0},
        {R"({"ok":true,"result":[]})", 0},
        {R"({"ok":true,"result":{}})", 0},
        {R"({"ok":true,"result":{"state":"ready","bytes":1,"free":0,"rows":[]}})", 0},
        {R"({"ok":true,"result":{"state":"ready","engine":"3","bytes":"1","free":0,"rows":[]}})", 0},
        {R"({"ok":true,"result":{"state":"ready","engine":"3","bytes":1,"free":0,"rows":{}}})", 0},
        // A faulty row: the rows before it stay.
        {Ready(R"({"name":"A","messages":1,"pending":0,"bytes":1,"free":0},{"name":"B","messages":2,"bytes":1,"free":0})"), 1},
        {Ready(R"({"name":"A","messages":1,"pending":0,"bytes":1,"free":0},7)"), 1}};
    for (const auto& [reply, rows] : broken) {
        C("CheckButton").SetEnabled(true);
        ASSERT_TRUE(C("CheckButton").Click());
        Reply(reply);
        EXPECT_EQ(Status(), "Přehled databází se nepodařilo načíst.") << reply;
        EXPECT_EQ(C("StorageList").RowCount(), rows) << reply;
        // The list update must be closed even when reading stops in the middle of the rows.
        EXPECT_EQ(C("StorageList").UpdateDepth(), 0);
    }
    // "ok" of the wrong type is a failure without code.
    C("CheckButton").SetEnabled(true);
    ASSERT_TRUE(C("CheckButton").Click());
    // The string "true" is not the boolean true, so the reply is treated as a failure, and its
    // code still picks the text.
    Reply(R"({"ok":"true","code":"locked"})");
    EXPECT_EQ(Status(), "Databázi nelze odemknout. Přihlaste se znovu. Pokud potíže trvají, uchovejte data pro obnovu.");
}

TEST_F(StoragePage, AMoveIsFollowedByTheOverviewWhichShowsItsOutcome) {
    // Each pair holds the fields of the MOVE result and the note expected once the following
    // overview is in. A missing "cleaned" counts as true; only an explicit false reports leftover
    // files.
    const std::pair<const char*, const char*> outcomes[] = {
        {R"("state":"ready","folder":"/media/disk/Lorivan-0123456789abcdef","cleaned":true)",
         "Lorivan používá novou datovou složku. Přesun a kontrola proběhly v pořádku."},
        {R"("state":"ready","folder":"/media/disk/Lorivan-0123456789abcdef")",
         "Lorivan používá novou datovou složku. Přesun a kontrola proběhly v pořádku."},
        {R"("state":"ready","folder":"/media/disk/Lorivan-0123456789abcdef","cleaned":false)",
         "Nová složka je aktivní. Některé původní soubory se nepodařilo odstranit."},
        {R"("state":"unchanged","folder":"/media/disk/Lorivan-0123456789abcdef")", "Tuto složku již používáte."}};
    Folders.insert(kMoved);
    for (const auto& [result, note] : outcomes) {
        // The rounds share one form, and the previous one moved it to kMoved. Setup puts it back
        // on the default folder, otherwise the pick below would be the folder already in use.
        Setup();
        ShowOverview();
        // The picked folder and the answer must be queued before the click, because the click runs
        // through both the picker and the question before it returns.
        Host.QueueFolder("/media/disk");
        Host.QueueAnswer(TMessageResult::mrYes);
        ASSERT_TRUE(C("ChangeFolderButton").Click());
        const auto& asked = Host.MessageBoxes().back();
        EXPECT_EQ(asked.Kind, TMessageKind::mkConfirmation);
        EXPECT_EQ(asked.DefaultButton, TMessageResult::mrNo);
        // The question names the final folder with its generated subfolder, while the command
        // below carries only the folder the user picked.
        EXPECT_EQ(asked.Text,
                  std::string("Přesunout místní poštu pro přihlášení eva.novakova?\r\n\r\n") + kMoved +
                      "\r\n\r\nPřesunou se databáze všech schránek, přílohy, koncepty i čekající změny. Po ověření "
                      "nové kopie Lorivan odstraní původní databáze. Změna se provede hned po potvrzení.");
        EXPECT_EQ(Dialog().PickerTitles().back(), "Vyberte složku pro místní poštu a přílohy");
        ASSERT_EQ(Store.Commands.back(), "MOVE:/media/disk");
        Reply(std::string(R"({"ok":true,"result":{)") + result + "}}");
        // Taken from the "folder" field of the reply, before the overview that follows has been
        // answered.
        EXPECT_EQ(Form->DataFolder(), kMoved);
        ASSERT_EQ(Store.Commands.back(), "INFO");  // sent by itself
        Reply(Ready(kThreeRows));
        // The note about the move takes the place of the usual hint after this overview.
        EXPECT_EQ(Status(), note);
        EXPECT_EQ(C("StoragePath").Text(), "/media/disk");
        EXPECT_TRUE(C("DefaultFolderButton").Enabled());
        // The note is shown once: the next overview has its usual text.
        C("CheckButton").Click();
        Reply(Ready(kThreeRows));
        EXPECT_EQ(Status(), "Kontrola dokončena. Všechny databáze jsou v pořádku.");
    }
}

TEST_F(StoragePage, ChoosingTheFolderInUseOrCancellingAsksNothing) {
    Folders.insert(kMoved);
    Setup(kMoved);
    ShowOverview();
    const std::size_t before = Store.Commands.size();
    ASSERT_TRUE(C("ChangeFolderButton").Click());  // the picker is cancelled
    // The picker opens at the parent of the folder in use, the place the user chose earlier, and
    // not inside the generated subfolder.
    EXPECT_EQ(Dialog().PickerStarts().back(), "/media/disk");
    // Differs from the present place in case and by a trailing slash, and must still count as the
    // same folder: the user sees a status text, and no question or command follows.
    Host.QueueFolder("/MEDIA/disk/");
    ASSERT_TRUE(C("ChangeFolderButton").Click());
    EXPECT_EQ(Status(), "Tuto složku již používáte.");
    EXPECT_TRUE(Host.MessageBoxes().empty());
    EXPECT_EQ(Store.Commands.size(), before);

    // Back to the default place: "MOVE:" with no folder.
    Host.QueueAnswer(TMessageResult::mrYes);
    ASSERT_TRUE(C("DefaultFolderButton").Click());
    // The command for the default place carries no path, so the question is where the user sees
    // which folder is meant.
    EXPECT_NE(Host.MessageBoxes().back().Text.find(kDefault), std::string::npos);
    EXPECT_EQ(Store.Commands.back(), "MOVE:");
}

TEST_F(StoragePage, ClosingIsRefusedDuringAMoveAndAllowedDuringAnOverview) {
    Setup();
    // Each flag starts at the opposite of what is expected, so a handler that never ran would fail
    // the checks.
    bool closedDuringOverview = false, closedDuringMove = true, closedAfterMove = false;
    Host.SetModalHandler([&](TFakeDialog& dialog) {
        OpenStoragePage();
        closedDuringOverview = dialog.PressClose();
    });
    EXPECT_EQ(Form->ShowModal(), platform::TModalResult::mrCancel);
    EXPECT_TRUE(closedDuringOverview);

    // The INFO from the closed dialog is still waiting. It is answered here so that the reply in
    // the next handler goes to the move.
    Store.Answer(Ready(kThreeRows));
    Clock.AdvanceBy(100);
    Host.SetModalHandler([&](TFakeDialog& dialog) {
        Form->MoveStorage("/media/disk");
        closedDuringMove = dialog.PressClose();
        EXPECT_FALSE(C("CancelButton").Enabled());
        // Any finished move unlocks closing again, even a failed one.
        Reply(R"({"ok":false,"code":"full"})");
        closedAfterMove = dialog.PressClose();
    });
    EXPECT_EQ(Form->ShowModal(), platform::TModalResult::mrCancel);
    EXPECT_FALSE(closedDuringMove);
    EXPECT_TRUE(closedAfterMove);
}

TEST_F(StoragePage, AMissingDiskIsAskedForEveryTwoSecondsWhileThePageIsShown) {
    Folders.insert(kMoved);
    Setup(kMoved);
    OpenStoragePage();
    // Removed before the reply arrives, so the form finds the folder missing when it sets the
    // buttons. This is why the check is off here but on in the test where the folder still exists.
    Folders.erase(kMoved);  // the disk is unplugged
    Reply(R"({"ok":false,"code":"location"})");
    EXPECT_EQ(Status(), "Datový disk není dostupný. Čekám na jeho připojení.");
    EXPECT_FALSE(C("CheckButton").Enabled());
    EXPECT_FALSE(C("FolderButton").Enabled());
    // 1900 ms brings no retry and the next 100 ms brings it, which puts the wait at two seconds
    // from the moment the failed reply was seen.
    Clock.AdvanceBy(1900);
    EXPECT_EQ(Store.Commands.size(), 1u);
    Clock.AdvanceBy(100);
    ASSERT_EQ(Store.Commands.size(), 2u);
    EXPECT_EQ(Store.Commands.back(), "INFO");
    // The retry changes no texts while it waits.
    EXPECT_EQ(Status(), "Datový disk není dostupný. Čekám na jeho připojení.");
    // Another failure starts the wait anew, so the loop goes on for as long as the disk is
    // missing.
    Reply(R"({"ok":false,"code":"location"})");
    Clock.AdvanceBy(2000);
    ASSERT_EQ(Store.Commands.size(), 3u);
    Folders.insert(kMoved);  // the disk is back
    Reply(Ready(kThreeRows));
    EXPECT_EQ(Status(), kHint);
    EXPECT_EQ(C("StorageList").RowCount(), 3);
    // A successful overview ends the loop: five times the interval passes and no command is added.
    Clock.AdvanceBy(10000);
    EXPECT_EQ(Store.Commands.size(), 3u);

    // On the general page the loop stops.
    C("CheckButton").Click();
    // A running check disables the general page's tab, so the index is set directly to have the
    // reply arrive while the storage page is hidden.
    C("Pages").SetIndex(kGeneralPage);
    Reply(R"({"ok":false,"code":"location"})");
    Clock.AdvanceBy(10000);
    // Three overviews and the check. The "location" reply starts no retry while the general page
    // is shown.
    EXPECT_EQ(Store.Commands.size(), 4u);
}

TEST_F(StoragePage, TheDataFolderOpensInTheShellOrSaysWhyNot) {
    Setup();
    ASSERT_TRUE(C("FolderButton").Click());
    EXPECT_EQ(Opened, std::vector<std::string>{kDefault});
    EXPECT_TRUE(Host.MessageBoxes().empty());
    OpenWorks = false;
    // The folder exists and the attempt is made, so it is recorded in Opened although it fails and
    // brings up the warning.
    ASSERT_TRUE(C("FolderButton").Click());
    ASSERT_EQ(Host.MessageBoxes().size(), 1u);
    EXPECT_EQ(Host.MessageBoxes()[0].Text, "Datovou složku se nepodařilo otevřít.");
    EXPECT_EQ(Host.MessageBoxes()[0].Kind, TMessageKind::mkWarning);
    Folders.clear();
    // Enabled by force to reach the click handler with a folder that has vanished since the button
    // was last updated.
    C("FolderButton").SetEnabled(true);
    ASSERT_TRUE(C("FolderButton").Click());
    EXPECT_EQ(Host.MessageBoxes().size(), 2u);
    // Still two, so for a missing folder the form warns without trying to open it.
    EXPECT_EQ(Opened.size(), 2u);
}

}  // namespace
}  // namespace lorivan::dialogs
