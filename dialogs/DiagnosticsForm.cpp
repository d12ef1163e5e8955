/*
 * Lays out the dialog, sends the store one maintenance command at a time and shows the answer in
 * the lists. SendCommand keeps the reader it gets back and starts the timer. PollTimer calls that
 * reader until text arrives, then passes the text to ShowReport. FRead marks a pending request,
 * FRetrying tells a RETRY from a plain refresh, and FExport holds the report that can be saved.
 * Nothing is sent until Connect has supplied the request function.
 */
#include "dialogs/DiagnosticsForm.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "dialogs/DiagnosticsText.h"

namespace lorivan::dialogs {

using json = nlohmann::ordered_json;
using platform::akBottom;
using platform::akLeft;
using platform::akRight;
using platform::akTop;
using platform::TControlDesign;
using platform::TControlKind;

namespace {

// These names must match the ListDesign names in the constructor: Control throws for an unknown
// name, and a throw from the destructor of TListsBracket would end the program.
constexpr const char* kLists[] = {"Reasons", "Events", "Rate", "Requests", "Prior"};

// A required member that is missing or of the wrong type: the display stays incomplete.
struct TIncompleteReport : std::runtime_error {
    explicit TIncompleteReport(const std::string& what) : std::runtime_error(what) {}
};

// Returns a reference into `object`, not a copy, so the parsed answer must outlive it. ShowReport
// keeps the answer in a local for its whole run.
const json& Member(const json& object, const char* name) {
    if (!object.is_object()) throw TIncompleteReport(name);
    const auto it = object.find(name);
    if (it == object.end()) throw TIncompleteReport(name);
    return *it;
}
// A number written with a fraction or exponent, such as 3.0, is parsed as floating point and is
// refused here like a string.
std::int64_t Int(const json& object, const char* name) {
    const json& value = Member(object, name);
    if (!value.is_number_integer()) throw TIncompleteReport(name);
    return value.get<std::int64_t>();
}
std::string Text(const json& object, const char* name) {
    const json& value = Member(object, name);
    if (!value.is_string()) throw TIncompleteReport(name);
    return value.get<std::string>();
}
const json& Array(const json& object, const char* name) {
    const json& value = Member(object, name);
    if (!value.is_array()) throw TIncompleteReport(name);
    return value;
}
const json& Object(const json& object, const char* name) {
    const json& value = Member(object, name);
    if (!value.is_object()) throw TIncompleteReport(name);
    return value;
}
// Status 0 stands for no HTTP answer and becomes the dash; 404 becomes "404" without digit
// grouping.
std::string Http(std::int64_t status) { return status == 0 ? std::string(kDash) : std::to_string(status); }

TControlDesign Design(TControlKind kind, const char* name, platform::TRect bounds, std::string text,
                      unsigned anchors) {
    TControlDesign d;
    d.Kind = kind;
    d.Name = name;
    d.Bounds = bounds;
    d.Text = std::move(text);
    d.Anchors = anchors;
    return d;
}

TControlDesign ListDesign(const char* name, int page, std::vector<platform::TListColumn> columns) {
    TControlDesign d;
    d.Kind = TControlKind::ckList;
    d.Name = name;
    d.Page = page;  // empty bounds: the list fills its page
    d.Anchors = akLeft | akTop | akRight | akBottom;
    d.Columns = std::move(columns);
    return d;
}

// Suspends painting of the five lists for one report, also when showing it fails.
class TListsBracket {
public:
    explicit TListsBracket(TSyncDiagnosticsForm& form) : FForm(form) {
        for (const char* name : kLists) FForm.Control(name).SetUpdating(true);
    }
    ~TListsBracket() {
        for (const char* name : kLists) FForm.Control(name).SetUpdating(false);
    }

private:
    TSyncDiagnosticsForm& FForm;
};

}  // namespace

// Creates the controls but requests nothing. The handlers capture `this`, so the object must stay
// at one address for as long as the window and the timer can call them.
TSyncDiagnosticsForm::TSyncDiagnosticsForm(platform::IDialogHost& owner, TDiagnosticsEnvironment environment)
    : FEnvironment(std::move(environment)) {
    platform::TDialogDesign design;
    design.Name = "SyncDiagnosticsForm";
    design.Caption = "Diagnostika synchronizace";
    design.ClientWidth = 1000;
    design.ClientHeight = 530;
    design.MinWidth = 720;
    design.MinHeight = 380;
    design.FontPx = 13;
    FWindow = owner.CreateDialog(design);
    if (!FWindow) throw std::runtime_error("no dialog window");
    auto& w = *FWindow;

    TControlDesign summary = Design(TControlKind::ckLabel, "Summary", {16, 12, 800, 24}, "Diagnostika synchronizace",
                                    akLeft | akTop | akRight);
    summary.FontPx = 18;
    summary.Bold = true;
    w.Add(summary);
    TControlDesign refresh = Design(TControlKind::ckButton, "RefreshButton", {834, 10, 150, 30}, "Obnovit přehled",
                                    akTop | akRight);
    // Stays disabled until the first answer; PollTimer enables it after an answer of whatever
    // kind.
    refresh.Enabled = false;
    w.Add(refresh).SetOnClick([this] { SendCommand("DIAGNOSTICS"); });
    w.Add(Design(TControlKind::ckLabel, "Subheading", {16, 44, 968, 20}, {}, akLeft | akTop | akRight));

    TControlDesign pages = Design(TControlKind::ckPages, "Pages", {16, 72, 968, 362}, {},
                                  akLeft | akTop | akRight | akBottom);
    // The position of a caption here is the page number given to ListDesign below: 0 is the tab of
    // "Reasons", 4 that of "Prior". Reordering the captions means renumbering the lists.
    pages.Items = {"Schránky a důvody", "Poslední události", "Stahování", "Požadavky na server", "Před opakováním"};
    w.Add(pages);
    w.Add(ListDesign("Reasons", 0,
                     {{"Schránka", 165}, {"Důvod", 190}, {"Zprávy", 76, true}, {"Položky", 78, true},
                      {"Nedostupné", 99, true}, {"Texty", 65, true}, {"Soubory", 78, true}, {"Další pokus", 161}}));
    w.Add(ListDesign("Events", 1,
                     {{"Čas", 145}, {"Schránka", 164}, {"Fáze", 112}, {"HTTP", 55, true}, {"Popis", 220},
                      {"Kód", 168}, {"Počet", 70, true}}));
    w.Add(ListDesign("Rate", 2,
                     {{"Schránka", 200}, {"Položek za 60 s", 114}, {"Průměr (KiB/s)", 113}, {"Odhad", 104},
                      {"Poslední uložení", 160}, {"Typ položky", 138}, {"Velikost (B)", 105}}));
    w.Add(ListDesign("Requests", 3,
                     {{"Čas", 145}, {"Schránka", 160}, {"Fáze", 112}, {"HTTP", 55, true}, {"Doba (ms)", 90},
                      {"Výsledek", 210}, {"Kód", 146}}));
    w.Add(ListDesign("Prior", 4,
                     {{"Čas opakování", 152}, {"Schránka", 180}, {"Důvod", 225}, {"Kód", 160}, {"Texty", 75},
                      {"Soubory", 82}}));

    TControlDesign status = Design(TControlKind::ckLabel, "Status", {16, 440, 968, 40}, {},
                                   akLeft | akRight | akBottom);
    status.WordWrap = true;
    w.Add(status);
    TControlDesign retry = Design(TControlKind::ckButton, "RetryButton", {16, 486, 280, 30},
                                  "Znovu stáhnout nedostupné položky", akLeft | akBottom);
    retry.Enabled = false;
    // The enabled state is checked again on the click itself, so a click that arrives after
    // SendCommand has disabled the button does not queue a second RETRY.
    w.Add(retry).SetOnClick([this] {
        if (Control("RetryButton").Enabled()) SendCommand("RETRY");
    });
    TControlDesign exportButton = Design(TControlKind::ckButton, "ExportButton", {304, 486, 290, 30},
                                         "Exportovat anonymizovaný protokol…", akLeft | akBottom);
    exportButton.Enabled = false;
    w.Add(exportButton).SetOnClick([this] { ExportClick(); });
    TControlDesign close = Design(TControlKind::ckButton, "CloseButton", {874, 486, 110, 30}, "Zavřít",
                                  akRight | akBottom);
    close.Cancel = true;
    w.Add(close).SetOnClick([this] { FWindow->EndModal(platform::TModalResult::mrCancel); });

    // SendCommand switches the timer on and PollTimer switches it off, so it runs only while an
    // answer is awaited.
    FPoll = w.CreateTimer(120, false, [this] { PollTimer(); });
    // CheckClose refuses while a RETRY is pending, because its answer decides whether FResume has
    // to be called. A pending DIAGNOSTICS request does not hold the window open.
    w.SetOnCloseQuery([this] { return CheckClose(); });
}

// Members are destroyed in reverse order, so FRead and FExport would go before FPoll. Dropping the
// timer first keeps its handler from meeting members that are already gone.
TSyncDiagnosticsForm::~TSyncDiagnosticsForm() { FPoll.reset(); }

platform::IDialogControl& TSyncDiagnosticsForm::Control(const std::string& name) {
    platform::IDialogControl* control = FWindow->Find(name);
    if (!control) throw std::logic_error("no control " + name);
    return *control;
}

void TSyncDiagnosticsForm::SetStatus(const std::string& text) { Control("Status").SetText(text); }

// Both functions are stored before the command goes out, since SendCommand returns at once without
// FRequest. `resume` may be empty; it is tested before each call.
void TSyncDiagnosticsForm::Connect(offline::TRequestMaintenance request, std::function<void()> resume) {
    FRequest = std::move(request);
    FResume = std::move(resume);
    SendCommand("DIAGNOSTICS");
}

// A command sent while another is pending is dropped, not queued: a non-empty FRead means that the
// last answer has not arrived yet.
void TSyncDiagnosticsForm::SendCommand(const std::string& command) {
    if (FRead || !FRequest) return;
    // Holds until PollTimer has shown the answer; CheckClose and the choice of status text in
    // ShowReport both depend on it.
    FRetrying = command == "RETRY";
    // Export and retry come back only when ShowReport finds a report that allows them, so an error
    // answer leaves both disabled.
    for (const char* name : {"RetryButton", "ExportButton", "RefreshButton"}) Control(name).SetEnabled(false);
    // Matches CheckClose: closing is blocked during a RETRY and allowed during a plain refresh.
    Control("CloseButton").SetEnabled(!FRetrying);
    SetStatus(FRetrying ? "Vracím nedostupné položky do fronty…" : "Načítám přehled z místních databází…");
    FRead = FRequest(command);
    FPoll->SetEnabled(true);
}

// One timer tick: asks the reader once and returns, so the window stays responsive between ticks.
void TSyncDiagnosticsForm::PollTimer() {
    if (!FRead) {
        FPoll->SetEnabled(false);
        return;
    }
    const std::string text = FRead();
    // Empty text means that the answer is not ready; reader and timer stay as they are for the
    // next tick.
    if (text.empty()) return;
    FPoll->SetEnabled(false);
    // Cleared before the answer is shown, so Requesting() is false again even when ShowReport
    // throws.
    FRead = nullptr;
    try {
        ShowReport(text);
    } catch (const std::exception&) {
        // FExport is filled before the report's fields are read. If it is not empty here, only the
        // display failed and the report can still be saved; if it is empty, no report was found in
        // the answer.
        SetStatus(!FExport.empty()
                      ? "Zobrazení není úplné. Anonymizovaný protokol můžete uložit a předat k ověření."
                      : "Úložiště nevrátilo použitelný přehled. Zkuste obnovit přehled.");
    }
    // Reached after success and failure alike, so the user can always ask again or leave.
    Control("RefreshButton").SetEnabled(true);
    Control("CloseButton").SetEnabled(true);
    // Reset only now, because ShowReport still needs to know which command it is answering.
    FRetrying = false;
}

// Works in stages: check the answer, keep the report for export, fill the headings and lists, then
// choose the status. A required member that is missing throws, and rows added up to then stay
// visible.
void TSyncDiagnosticsForm::ShowReport(const std::string& text) {
    // Emptied first, so that a bad answer cannot leave the previous report on offer for export.
    FExport.clear();
    TListsBracket bracket(*this);
    // With exceptions switched off, malformed text gives a discarded value that is no object, so
    // the next check covers both broken JSON and a wrong top-level type. The old rows are still in
    // place when it throws.
    const json answer = json::parse(text, nullptr, false);
    if (!answer.is_object()) throw TIncompleteReport("Neplatná odpověď");
    for (const char* name : kLists) Control(name).ClearRows();
    Control("Summary").SetText("Diagnostika synchronizace");
    Control("Subheading").SetText({});

    const auto okIt = answer.find("ok");
    // A missing or non-boolean "ok" counts as a failure, and a failure without a text code is
    // reported as "unknown".
    if (okIt == answer.end() || !okIt->is_boolean() || !okIt->get<bool>()) {
        const auto codeIt = answer.find("code");
        const std::string code =
            codeIt != answer.end() && codeIt->is_string() ? codeIt->get<std::string>() : std::string("unknown");
        // "location" gets an instruction in place of its general description. Other codes show
        // both forms: "busy" gives "Úložiště je zaneprázdněné (busy)."
        SetStatus(code == "location" ? "Připojte původní datový disk a potvrďte jeho umístění."
                                     : ReasonText(code) + " (" + code + ").");
        return;
    }
    const json& result = Object(answer, "result");
    // A store without data is a valid answer, not an error: the lists stay empty and nothing is
    // held for export.
    if (Text(result, "state") == "empty") {
        SetStatus("Místní pošta zatím nemá žádná data. Nejprve se přihlaste online.");
        return;
    }
    const json& report = Object(result, "report");
    // Must come before the fields are read, so that a report with a missing member can still be
    // exported. The ordered JSON type keeps the members in the order they were received.
    FExport = report.dump();
    Control("ExportButton").SetEnabled(true);
    // The mailbox labels come from beside the report, not from inside it, so this array is not
    // part of the exported text.
    const json& labels = Array(result, "labels");
    const std::int64_t retried = Int(result, "retried");
    // These members are optional: their absence leads to dashes and to the last status text below,
    // not to an exception. `contains` has to come first, since operator[] on a const object
    // requires the key to exist.
    const bool measured = report.contains("requests") && report["requests"].is_array() && report.contains("items60");
    const bool queued = report.contains("queuedMessages");
    const TNumberFormat& f = FEnvironment.Format;
    const std::string wideDot = "     ·     ", narrowDot = "    ·    ";

    const std::int64_t failed = Int(report, "failed");
    std::string summary = "Položky ke stažení  " + FormatCount(Int(report, "remaining"), f) + wideDot +
                          "Z toho nedostupné  " + FormatCount(failed, f);
    if (queued) summary = "Zprávy ve frontě  " + CountText(report, "queuedMessages", f) + wideDot + summary;
    Control("Summary").SetText(summary);
    std::string subheading = "Naplánováno k dalšímu pokusu " + FormatCount(Int(report, "scheduled"), f) + wideDot +
                             "Stav k " + FormatUtc(Text(report, "created"));
    if (queued)
        subheading = "Texty zpráv  " + CountText(report, "queuedBodies", f) + narrowDot + "Soubory  " +
                     CountText(report, "queuedFiles", f) + narrowDot + subheading;
    Control("Subheading").SetText(subheading);

    auto& rate = Control("Rate");
    auto& reasons = Control("Reasons");
    auto& prior = Control("Prior");
    // The totals row ends after the estimate, because the remaining three columns describe a
    // single stored item and have no total.
    rate.AddRow({"Celkem", CountText(report, "items60", f), RateText(report, f), EstimateText(report)});
    for (const json& box : Array(report, "mailboxes")) {
        const std::string label = BoxLabel(labels, Int(box, "box"));
        std::vector<std::string> download = {label, CountText(box, "items60", f), RateText(box, f), EstimateText(box)};
        // The last three cells go together: once "lastUtc" exists, "lastKind" and "lastBytes" are
        // required. Without it the row ends with one dash, which FormatUtc returns for an empty
        // time.
        if (box.contains("lastUtc")) {
            download.push_back(FormatUtc(Text(box, "lastUtc")));
            download.push_back(StepText(Text(box, "lastKind")));
            download.push_back(FormatCount(Int(box, "lastBytes"), f));
        } else {
            download.push_back(FormatUtc({}));
        }
        rate.AddRow(download);
        // The list as a whole may be absent, but an entry in it must be complete.
        if (box.contains("prior") && box["prior"].is_array())
            for (const json& entry : box["prior"]) {
                const std::string code = Text(entry, "code");
                prior.AddRow({FormatUtc(Text(entry, "utc")), label, ReasonText(code), code,
                              FormatCount(Int(entry, "bodies"), f), FormatCount(Int(entry, "files"), f)});
            }
        // A mailbox gives one totals row, followed by one indented row per reason. The reason rows
        // fill the unavailable, texts and files columns and leave messages, items and next attempt
        // blank.
        reasons.AddRow({label, "Celkem ve schránce", CountText(box, "queuedMessages", f),
                        FormatCount(Int(box, "remaining"), f), FormatCount(Int(box, "failed"), f),
                        CountText(box, "queuedBodies", f), CountText(box, "queuedFiles", f),
                        FormatUtc(Text(box, "next"))});
        for (const json& reason : Array(box, "reasons"))
            reasons.AddRow({"    " + label, ReasonText(Text(reason, "code")), "", "",
                            FormatCount(Int(reason, "count"), f), FormatCount(Int(reason, "bodies"), f),
                            FormatCount(Int(reason, "files"), f), ""});
    }
    auto& events = Control("Events");
    for (const json& event : Array(report, "events")) {
        const std::string code = Text(event, "code");
        // Box 0 is shown as "Společné" and HTTP status 0 as the dash, so events without a mailbox
        // or a server answer still fill their columns.
        events.AddRow({FormatUtc(Text(event, "utc")), BoxLabel(labels, Int(event, "box")), StepText(Text(event, "step")),
                       Http(Int(event, "http")), ReasonText(code), code, FormatCount(Int(event, "count"), f)});
    }
    if (report.contains("requests") && report["requests"].is_array()) {
        auto& requests = Control("Requests");
        for (const json& request : report["requests"]) {
            const std::string code = Text(request, "code");
            requests.AddRow({FormatUtc(Text(request, "utc")), BoxLabel(labels, Int(request, "box")),
                             StepText(Text(request, "step")), Http(Int(request, "http")),
                             FormatCount(Int(request, "ms"), f), ReasonText(code), code});
        }
    }
    // Comes after the lists, so a report that could not be shown completely leaves retrying
    // disabled.
    Control("RetryButton").SetEnabled(failed > 0);

    // The order of the cases matters. Items put back in the queue win whatever the command was.
    // After a RETRY with `retried` 0, `failed` 3 reports a revision check and resumes, while
    // `failed` 0 reports that nothing unavailable is left. The last two cases belong to a plain
    // refresh.
    if (retried >= 1) {
        SetStatus("Znovu zařazeno " + FormatCount(retried, f) +
                  " položek. Stahování bude pokračovat při dostupném připojení.");
        // Runs while painting of the lists is still suspended. An exception derived from
        // std::exception that leaves it is caught in PollTimer and reported there as an incomplete
        // display.
        if (FResume) FResume();
    } else if (FRetrying && failed > 0) {
        SetStatus("Vyžádána kontrola revizí. Stahování bude pokračovat po získání nové hlavičky.");
        if (FResume) FResume();
    } else if (FRetrying) {
        SetStatus("Žádné nedostupné položky už ve frontě nejsou.");
    } else if (measured && queued) {
        SetStatus("Odhad na kartě Stahování vychází z posledních 60 sekund a nezahrnuje nedostupné položky. "
                  "Pomlčka znamená, že odhad není k dispozici.");
    } else {
        const std::string version =
            report.contains("version") && report["version"].is_string() ? report["version"].get<std::string>() : "";
        SetStatus("Úložiště " + version +
                  " neposkytlo všechna měření. Přehled lze exportovat. Po aktualizaci ukončete celý Lorivan a "
                  "spusťte jej znovu.");
    }
}

// 5 March 2024, 07:08:09 local time gives "Lorivan-diagnostika-20240305-070809.json". The stamp
// has no colons, which some file systems refuse in names.
std::string TSyncDiagnosticsForm::ExportName(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string("Lorivan-diagnostika-") + stamp + ".json";
}

bool TSyncDiagnosticsForm::WriteReport(const std::string& fileName) {
    if (FExport.empty()) return false;
    // An existing file is emptied as soon as it is opened, so a write that fails later does not
    // bring its old content back.
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(FExport.data(), static_cast<std::streamsize>(FExport.size()));
    // Closing flushes the buffer, and an error such as a full disk may only show then. The stream
    // state is therefore read after the close, not after the write.
    out.close();
    return static_cast<bool>(out);
}

void TSyncDiagnosticsForm::ExportClick() {
    const std::time_t now = FEnvironment.Now ? FEnvironment.Now() : std::time(nullptr);
    if (FExport.empty()) return;
    platform::TSaveFileDialog dialog;
    dialog.Title = "Uložit anonymizovaný protokol";
    dialog.Filter = "Anonymizovaný protokol (*.json)|*.json";
    dialog.DefaultExtension = "json";
    dialog.FileName = ExportName(now);
    const std::string path = FWindow->ChooseSaveFile(dialog);
    // An empty path means that no file was chosen; the status text stays as it was.
    if (path.empty()) return;
    SetStatus(WriteReport(path) ? "Anonymizovaný protokol byl uložen."
                                : "Protokol se nepodařilo uložit. Zkontrolujte oprávnění a volné místo.");
}

}  // namespace lorivan::dialogs
