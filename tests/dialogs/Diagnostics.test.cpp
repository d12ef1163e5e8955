// The sync diagnostics dialog on the fakes: every text of the report and of its failures,
// the five lists, the buttons during a request, the re-queue and the export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dialogs/DiagnosticsForm.h"
#include "tests/dialogs/DialogsTestKit.h"
#include "tests/fakes/FakeDialogs.h"

namespace lorivan::dialogs {
namespace {

using fakes::TFakeDialog;
using json = nlohmann::ordered_json;
using Rows = std::vector<std::vector<std::string>>;

const char* kMeasured = "Odhad na kartě Stahování vychází z posledních 60 sekund a nezahrnuje nedostupné položky. "
                        "Pomlčka znamená, že odhad není k dispozici.";

// One report with the edge cases built in: box 9 has no label, the step "whatever" is unknown, and
// box 0 leaves out its measurements. The type keeps members in their order of insertion, on which
// the byte comparison of the export depends.
json FullReport() {
    return json::parse(R"({
      "created":"2026-12-20T21:00:00Z","remaining":1234,"failed":3,"scheduled":2,
      "queuedMessages":1500,"queuedBodies":20,"queuedFiles":7,
      "items60":12,"bytes60":6144000,"estimateMinutes":135,"version":"2026.12.1",
      "mailboxes":[
        {"box":1,"items60":10,"bytes60":61440,"estimateMinutes":0,"lastUtc":"2026-12-20T20:59:30Z",
         "lastKind":"body","lastBytes":20480,"remaining":1000,"failed":3,"next":"2026-12-20T21:10:00Z",
         "queuedMessages":1400,"queuedBodies":15,"queuedFiles":5,
         "prior":[{"utc":"2026-12-19T10:00:00Z","code":"file_missing","bodies":1,"files":2}],
         "reasons":[{"code":"message_missing","count":2,"bodies":2,"files":0},
                    {"code":"corrupt_file","count":1,"bodies":0,"files":1}]},
        {"box":0,"remaining":234,"failed":0,"next":"","reasons":[]}],
      "events":[{"utc":"2026-12-20T20:58:00Z","box":1,"step":"attachment","http":404,"code":"file_missing","count":1},
                {"utc":"2026-12-20T20:57:00Z","box":9,"step":"whatever","http":0,"code":"network","count":1200}],
      "requests":[{"utc":"2026-12-20T20:59:00Z","box":1,"step":"sync","http":200,"ms":1250,"code":"success"}]})");
}

// Wraps a report the way the store answers. labels has one name, which belongs to box 1; boxes
// without a name, here 0 and 9, are shown as Společné.
std::string Answer(const json& report, int retried = 0, const char* state = "ready") {
    json answer = {{"ok", true},
                   {"result", {{"state", state}, {"labels", {"Doručená pošta"}}, {"retried", retried}, {"report", report}}}};
    return answer.dump();
}

class DiagnosticsDialog : public ::testing::Test {
protected:
    DiagnosticsDialog() {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        TDiagnosticsEnvironment environment;
        environment.Format = test::SpacedCzech();
        // 1797800000 is 2026-12-20 20:53:20 in UTC. With the time zone fixed to UTC above, it
        // gives the time stamp in the export's file name.
        environment.Now = [] { return static_cast<std::time_t>(1797800000); };
        Form = std::make_unique<TSyncDiagnosticsForm>(Host, environment);
    }
    TFakeDialog& Dialog() { return static_cast<TFakeDialog&>(Form->Window()); }
    fakes::TFakeControl& C(const std::string& name) { return Dialog().Control(name); }
    std::string Status() { return C("Status").Text(); }
    // Rows keep the number of cells they were given, which can be lower than the number of
    // columns: the Celkem row of Rate has 4 of 7.
    Rows ListRows(const std::string& name) {
        Rows rows;
        for (int i = 0; i < C(name).RowCount(); ++i) rows.push_back(C(name).Row(i));
        return rows;
    }
    // Sends the first DIAGNOSTICS command at once. The callback counts how often the form asks for
    // a sync cycle.
    void Connect() { Form->Connect(Store.Handler(), [this] { ++Resumes; }); }
    // Answers the open request, then moves the virtual clock on by 120 ms, so that whatever is
    // timed on it in that span runs before the test looks at the form.
    void Reply(const std::string& text) {
        ASSERT_TRUE(Store.Answer(text));
        Clock.AdvanceBy(120);
    }

    // The form works with Host, which works with Clock, so they are declared, and thus created, in
    // this order. Form comes after Store and is therefore destroyed before it.
    fakes::TVirtualClock Clock;
    fakes::TFakeDialogHost Host{Clock};
    test::TScriptedMaintenance Store;
    std::unique_ptr<TSyncDiagnosticsForm> Form;
    int Resumes = 0;
};

TEST_F(DiagnosticsDialog, TheDesignHasItsTabsColumnsAndButtons) {
    const auto& design = Dialog().Design();
    EXPECT_EQ(design.Caption, "Diagnostika synchronizace");
    EXPECT_EQ(design.ClientWidth, 1000);
    EXPECT_EQ(design.ClientHeight, 530);
    EXPECT_EQ(design.MinWidth, 720);
    EXPECT_EQ(design.MinHeight, 380);
    EXPECT_EQ(design.FontPx, 13);
    EXPECT_EQ(C("Pages").Items(), (std::vector<std::string>{"Schránky a důvody", "Poslední události", "Stahování",
                                                             "Požadavky na server", "Před opakováním"}));
    EXPECT_EQ(C("Pages").Index(), 0);
    const std::pair<const char*, std::vector<std::pair<const char*, int>>> lists[] = {
        {"Reasons", {{"Schránka", 165}, {"Důvod", 190}, {"Zprávy", 76}, {"Položky", 78}, {"Nedostupné", 99},
                     {"Texty", 65}, {"Soubory", 78}, {"Další pokus", 161}}},
        {"Events", {{"Čas", 145}, {"Schránka", 164}, {"Fáze", 112}, {"HTTP", 55}, {"Popis", 220}, {"Kód", 168},
                    {"Počet", 70}}},
        {"Rate", {{"Schránka", 200}, {"Položek za 60 s", 114}, {"Průměr (KiB/s)", 113}, {"Odhad", 104},
                  {"Poslední uložení", 160}, {"Typ položky", 138}, {"Velikost (B)", 105}}},
        {"Requests", {{"Čas", 145}, {"Schránka", 160}, {"Fáze", 112}, {"HTTP", 55}, {"Doba (ms)", 90},
                      {"Výsledek", 210}, {"Kód", 146}}},
        {"Prior", {{"Čas opakování", 152}, {"Schránka", 180}, {"Důvod", 225}, {"Kód", 160}, {"Texty", 75},
                   {"Soubory", 82}}}};
    for (const auto& [name, columns] : lists) {
        const auto& actual = C(name).Design().Columns;
        ASSERT_EQ(actual.size(), columns.size()) << name;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            EXPECT_EQ(actual[i].Caption, columns[i].first) << name;
            EXPECT_EQ(actual[i].Width, columns[i].second) << name;
        }
    }
    // Index 2 is a count and index 7 the time of the next attempt: here the number goes right and
    // the time does not.
    EXPECT_TRUE(C("Reasons").Design().Columns[2].RightAligned);
    EXPECT_FALSE(C("Reasons").Design().Columns[7].RightAligned);
    EXPECT_TRUE(C("Events").Design().Columns[3].RightAligned);
    for (const char* name : {"RefreshButton", "RetryButton", "ExportButton"}) EXPECT_FALSE(C(name).Enabled()) << name;
    EXPECT_EQ(C("RefreshButton").Text(), "Obnovit přehled");
    EXPECT_EQ(C("RetryButton").Text(), "Znovu stáhnout nedostupné položky");
    EXPECT_EQ(C("ExportButton").Text(), "Exportovat anonymizovaný protokol…");
    EXPECT_EQ(C("CloseButton").Text(), "Zavřít");
}

TEST_F(DiagnosticsDialog, AFullReportFillsEveryList) {
    Connect();
    EXPECT_EQ(Store.Commands, std::vector<std::string>{"DIAGNOSTICS"});
    EXPECT_EQ(Status(), "Načítám přehled z místních databází…");
    EXPECT_TRUE(C("CloseButton").Enabled());
    Clock.AdvanceBy(1000);
    EXPECT_TRUE(Form->Requesting());
    Reply(Answer(FullReport()));
    EXPECT_EQ(C("Summary").Text(),
              "Zprávy ve frontě  1 500     ·     Položky ke stažení  1 234     ·     Z toho nedostupné  3");
    EXPECT_EQ(C("Subheading").Text(),
              "Texty zpráv  20    ·    Soubory  7    ·    Naplánováno k dalšímu pokusu 2     ·     Stav k 20.12.2026 "
              "21:00:00");
    // The rate is bytes over 60 seconds in KiB: 6144000 / 1024 / 60 = 100,00 and 61440 / 1024 / 60
    // = 1,00. 135 minutes become 2 h 15 min, and an estimate of 0 becomes a dash. Box 0 has no
    // figures, so dashes stand for them and the last two cells are left off.
    EXPECT_EQ(ListRows("Rate"),
              (Rows{{"Celkem", "12", "100,00", "2 h 15 min"},
                    {"Doručená pošta", "10", "1,00", "–", "20.12.2026 20:59:30", "Text zprávy", "20 480"},
                    {"Společné", "–", "–", "–", "–"}}));
    EXPECT_EQ(ListRows("Prior"),
              (Rows{{"19.12.2026 10:00:00", "Doručená pošta", "Soubor na serveru chybí", "file_missing", "1", "2"}}));
    // Each mailbox gives a total row, followed by an indented row for each of its reasons, with
    // blank cells where only the mailbox has a figure. The reasons add up to the total: 2 + 1 = 3
    // unavailable. A queue figure missing from the report becomes a dash, as does an empty next.
    EXPECT_EQ(ListRows("Reasons"),
              (Rows{{"Doručená pošta", "Celkem ve schránce", "1 400", "1 000", "3", "15", "5", "20.12.2026 21:10:00"},
                    {"    Doručená pošta", "Zpráva už na serveru není", "", "", "2", "2", "0", ""},
                    {"    Doručená pošta", "Nesouhlasí kontrola souboru", "", "", "1", "0", "1", ""},
                    {"Společné", "Celkem ve schránce", "–", "234", "0", "–", "–", "–"}}));
    // The second event shows the fallbacks: box 9 has no label, the unknown step gets a general
    // name, and HTTP 0 becomes a dash.
    EXPECT_EQ(ListRows("Events"),
              (Rows{{"20.12.2026 20:58:00", "Doručená pošta", "Soubor", "404", "Soubor na serveru chybí", "file_missing", "1"},
                    {"20.12.2026 20:57:00", "Společné", "Synchronizace", "–", "Přerušení připojení", "network", "1 200"}}));
    EXPECT_EQ(ListRows("Requests"),
              (Rows{{"20.12.2026 20:59:00", "Doručená pošta", "Seznam zpráv", "200", "1 250", "Požadavek dokončen",
                     "success"}}));
    EXPECT_EQ(Status(), kMeasured);
    EXPECT_TRUE(C("RetryButton").Enabled());
    EXPECT_TRUE(C("ExportButton").Enabled());
    EXPECT_TRUE(C("RefreshButton").Enabled());
    // A list update that was begun but not ended would leave the depth above zero.
    for (const char* list : {"Reasons", "Events", "Rate", "Requests", "Prior"}) EXPECT_EQ(C(list).UpdateDepth(), 0);
    EXPECT_EQ(Resumes, 0);
}

TEST_F(DiagnosticsDialog, FailureAnswersShowTheirReasonAndCode) {
    // location has a whole text of its own; the other codes get a text followed by the code in
    // brackets. A missing code counts as unknown, and an unfamiliar one, novel, gets the general
    // text. ok has to be a real boolean, so "yes" is a failure. Input that is no JSON object, or
    // has no result, gets the text for an unusable answer.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"ok":false,"code":"location"})", "Připojte původní datový disk a potvrďte jeho umístění."},
        {R"({"ok":false})", "Neznámá příčina (unknown)."},
        {R"({"ok":false,"code":"busy"})", "Úložiště je zaneprázdněné (busy)."},
        {R"({"ok":false,"code":"storage"})", "Chyba místního úložiště (storage)."},
        {R"({"ok":false,"code":"novel"})", "Chyba synchronizace (novel)."},
        {R"({"ok":"yes","code":"locked"})", "Místní pošta je uzamčená (locked)."},
        {R"({"ok":true,"result":{"state":"empty"}})",
         "Místní pošta zatím nemá žádná data. Nejprve se přihlaste online."},
        {"<html>", "Úložiště nevrátilo použitelný přehled. Zkuste obnovit přehled."},
        {"[1,2]", "Úložiště nevrátilo použitelný přehled. Zkuste obnovit přehled."},
        {R"({"ok":true})", "Úložiště nevrátilo použitelný přehled. Zkuste obnovit přehled."}};
    Connect();
    // The request from Connect serves the first case; the click at the end of each pass opens the
    // request that the next case answers.
    for (const auto& [answer, text] : cases) {
        Reply(answer);
        EXPECT_EQ(Status(), text) << answer;
        EXPECT_EQ(C("Summary").Text(), "Diagnostika synchronizace");
        EXPECT_FALSE(C("ExportButton").Enabled()) << answer;
        EXPECT_TRUE(C("RefreshButton").Enabled());
        ASSERT_TRUE(C("RefreshButton").Click());
        EXPECT_EQ(Store.Commands.back(), "DIAGNOSTICS");
    }
}

TEST_F(DiagnosticsDialog, AReportWithAMissingMemberStaysExportable) {
    Connect();
    json report = FullReport();
    // Removed from the second event, so the first one is already in its list when the fault is
    // met.
    report["events"][1].erase("count");
    Reply(Answer(report));
    EXPECT_EQ(Status(), "Zobrazení není úplné. Anonymizovaný protokol můžete uložit a předat k ověření.");
    EXPECT_EQ(C("Events").RowCount(), 1);  // the rows before the fault stay
    EXPECT_TRUE(C("ExportButton").Enabled());
    // The report is held as it came, whatever could be displayed of it, so the export loses
    // nothing.
    EXPECT_EQ(Form->HeldReport(), report.dump());
    for (const char* list : {"Reasons", "Events", "Rate", "Requests", "Prior"}) EXPECT_EQ(C(list).UpdateDepth(), 0);

    // A wrong type counts like a missing member.
    ASSERT_TRUE(C("RefreshButton").Click());
    report = FullReport();
    report["mailboxes"][0]["remaining"] = "1000";
    Reply(Answer(report));
    EXPECT_EQ(Status(), "Zobrazení není úplné. Anonymizovaný protokol můžete uložit a předat k ověření.");
}

TEST_F(DiagnosticsDialog, AnOlderStoreWithoutMeasurementsSaysSo) {
    Connect();
    json report = FullReport();
    // Unlike count in an event, these members may be missing: the form leaves their parts out and
    // names the store's version in the status.
    report.erase("requests");
    report.erase("queuedMessages");
    Reply(Answer(report));
    EXPECT_EQ(Status(), "Úložiště 2026.12.1 neposkytlo všechna měření. Přehled lze exportovat. Po aktualizaci ukončete "
                        "celý Lorivan a spusťte jej znovu.");
    EXPECT_EQ(C("Summary").Text(), "Položky ke stažení  1 234     ·     Z toho nedostupné  3");
    // queuedBodies and queuedFiles are still in the report, yet their parts go as well: without
    // queuedMessages no queue figure is shown in the headings.
    EXPECT_EQ(C("Subheading").Text(), "Naplánováno k dalšímu pokusu 2     ·     Stav k 20.12.2026 21:00:00");
    EXPECT_EQ(C("Requests").RowCount(), 0);
    ASSERT_TRUE(C("RefreshButton").Click());
    // Without a version its place in the text stays empty, so two spaces meet there.
    report.erase("version");
    Reply(Answer(report));
    EXPECT_EQ(Status(), "Úložiště  neposkytlo všechna měření. Přehled lze exportovat. Po aktualizaci ukončete celý "
                        "Lorivan a spusťte jej znovu.");
}

TEST_F(DiagnosticsDialog, RequeueingAsksThePageForASyncCycleWhenSomethingWasQueued) {
    Connect();
    Reply(Answer(FullReport()));
    // While the re-queue runs, closing is refused and the close button is off.
    bool closed = true;
    // Runs inside ShowModal, where closing the dialog can be tried. closed starts as true, so the
    // check after ShowModal fails if the handler never ran or if the close went through.
    Host.SetModalHandler([&](TFakeDialog& dialog) {
        ASSERT_TRUE(dialog.Control("RetryButton").Click());
        EXPECT_EQ(Store.Commands.back(), "RETRY");
        EXPECT_EQ(dialog.Control("Status").Text(), "Vracím nedostupné položky do fronty…");
        EXPECT_FALSE(dialog.Control("CloseButton").Enabled());
        EXPECT_FALSE(dialog.Control("RefreshButton").Enabled());
        EXPECT_FALSE(dialog.Control("RetryButton").Click());  // ignored while it runs
        closed = dialog.PressClose();
        Reply(Answer(FullReport(), 5));
        EXPECT_TRUE(dialog.Control("CloseButton").Enabled());
    });
    Form->ShowModal();
    EXPECT_FALSE(closed);
    EXPECT_EQ(Status(), "Znovu zařazeno 5 položek. Stahování bude pokračovat při dostupném připojení.");
    EXPECT_EQ(Resumes, 1);

    // Nothing re-queued while items stay unavailable: the revisions are checked.
    Host.SetModalHandler({});
    ASSERT_TRUE(C("RetryButton").Click());
    json report = FullReport();
    // Zero retried but failed is 3, so a cycle is still asked for and the count goes to 2.
    Reply(Answer(report, 0));
    EXPECT_EQ(Status(), "Vyžádána kontrola revizí. Stahování bude pokračovat po získání nové hlavičky.");
    EXPECT_EQ(Resumes, 2);

    ASSERT_TRUE(C("RetryButton").Click());
    // With nothing retried and nothing failed there is no reason for a cycle: the count stays at 2
    // and the retry button goes off.
    report["failed"] = 0;
    Reply(Answer(report, 0));
    EXPECT_EQ(Status(), "Žádné nedostupné položky už ve frontě nejsou.");
    EXPECT_EQ(Resumes, 2);
    EXPECT_FALSE(C("RetryButton").Enabled());
    EXPECT_FALSE(C("RetryButton").Click());

    // An ordinary refresh afterwards is no retry.
    ASSERT_TRUE(C("RefreshButton").Click());
    // The same answer as before, but to a refresh: the form must have forgotten the retry, or the
    // retry text would show again.
    Reply(Answer(report, 0));
    EXPECT_EQ(Status(), kMeasured);
}

TEST_F(DiagnosticsDialog, TheExportWritesTheStoresReportUnchanged) {
    Connect();
    const json report = FullReport();
    Reply(Answer(report));
    // The process number keeps test runs that overlap apart.
    const std::string folder = std::filesystem::temp_directory_path() / ("lorivan-export-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/report.json";
    // Good for one save dialog: the next click finds no path queued and counts as cancelled.
    Host.QueueSavePath(path);
    ASSERT_TRUE(C("ExportButton").Click());
    ASSERT_EQ(Dialog().SaveDialogs().size(), 1u);
    const auto& shown = Dialog().SaveDialogs()[0];
    EXPECT_EQ(shown.FileName, "Lorivan-diagnostika-20261220-205320.json");
    EXPECT_EQ(shown.Title, "Uložit anonymizovaný protokol");
    EXPECT_EQ(shown.Filter, "Anonymizovaný protokol (*.json)|*.json");
    EXPECT_EQ(shown.DefaultExtension, "json");
    EXPECT_EQ(Status(), "Anonymizovaný protokol byl uložen.");
    std::ifstream in(path, std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), report.dump());  // member order kept, no byte-order mark
    EXPECT_EQ(json::parse(written.str()), report);

    // A cancelled save dialog changes nothing; a folder that cannot be written says so.
    ASSERT_TRUE(C("ExportButton").Click());
    EXPECT_EQ(Status(), "Anonymizovaný protokol byl uložen.");
    // The folder named missing was not created, so the file cannot be opened for writing.
    Host.QueueSavePath(folder + "/missing/report.json");
    ASSERT_TRUE(C("ExportButton").Click());
    EXPECT_EQ(Status(), "Protokol se nepodařilo uložit. Zkontrolujte oprávnění a volné místo.");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lorivan::dialogs
