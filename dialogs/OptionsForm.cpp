// The options dialog: its design, the general page and the save.
#include "dialogs/OptionsForm.h"

#include <stdexcept>

#include "settings/Locales.h"

namespace lorivan::dialogs {

using platform::TControlDesign;
using platform::TControlKind;
using platform::TRect;

namespace {

// Strips spaces, tabs, CR and LF from both ends and keeps blanks inside: for "  a b " first is 2
// and last is 4, so substr(2, 3) gives "a b". A text of blanks only leaves at the npos check; past
// it a last character is sure to exist.
std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Fills the members that nearly every control needs; callers set the rest, such as Items or
// Default, on the result before adding it. Page -1 is passed for the page control itself and for
// the button row, which sits at y 392, below the pages' lower edge at 12 + 366 = 378.
TControlDesign Design(TControlKind kind, const char* name, TRect bounds, std::string text = {},
                      int page = kGeneralPage) {
    TControlDesign d;
    d.Kind = kind;
    d.Name = name;
    d.Bounds = bounds;
    d.Text = std::move(text);
    d.Page = page;
    return d;
}

// Width and height are passed as 0, so only the position is fixed here. The null check matters
// because building a std::string from a null pointer is undefined.
TControlDesign LabelFor(const char* name, int x, int y, const char* text, const char* buddy, int page) {
    TControlDesign d = Design(TControlKind::ckLabel, name, {x, y, 0, 0}, text, page);
    d.Buddy = buddy ? buddy : "";
    return d;
}

}  // namespace

// The handlers set here capture this, so the form must stay at one address, which the deleted copy
// operations ensure. Page building needs FWindow, so the window comes first.
TMailerOptionsForm::TMailerOptionsForm(platform::IDialogHost& owner, TOptionsEnvironment environment)
    : FEnvironment(std::move(environment)) {
    platform::TDialogDesign design;
    design.Name = "MailerOptionsForm";
    design.Caption = "Nastavení Lorivanu";
    design.ClientWidth = 620;
    design.ClientHeight = 434;
    design.FontPt = 9;
    design.FirstFocus = "UrlEdit";
    FWindow = owner.CreateDialog(design);
    // Every later step dereferences FWindow, so a host that returns no window ends the
    // construction here.
    if (!FWindow) throw std::runtime_error("no dialog window");

    TControlDesign pages = Design(TControlKind::ckPages, "Pages", {12, 12, 596, 366}, {}, -1);
    pages.Items = {"Obecné", "Místní pošta"};
    FWindow->Add(pages).SetOnClick([this] { PageChanged(); });

    BuildGeneralPage();
    BuildStoragePage();

    TControlDesign save = Design(TControlKind::ckButton, "SaveAndLoginButton", {370, 392, 146, 28},
                                 "Uložit a &přihlásit", -1);
    save.Default = true;
    FWindow->Add(save).SetOnClick([this] { SaveClick(); });
    TControlDesign cancel = Design(TControlKind::ckButton, "CancelButton", {524, 392, 80, 28}, "&Zrušit", -1);
    cancel.Cancel = true;
    FWindow->Add(cancel).SetOnClick([this] { FWindow->EndModal(platform::TModalResult::mrCancel); });
    TControlDesign folder = Design(TControlKind::ckButton, "FolderButton", {16, 392, 184, 28},
                                   "Otevřít datovou složku", -1);
    // Stays disabled until ShowDataFolder finds that the data folder exists.
    folder.Enabled = false;
    FWindow->Add(folder).SetOnClick([this] { FolderClick(); });
    // Has no handler of its own yet; SetOnDiagnostics attaches it later by name.
    FWindow->Add(Design(TControlKind::ckButton, "DiagnosticsButton", {208, 392, 154, 28}, "Diagnostika…", -1));

    // One timer serves two purposes: it polls for a pending reply every 100 ms, and it waits two
    // seconds before asking again when the data disk is missing. SendMaintenance and PollStorage
    // start it.
    FStoragePoll = FWindow->CreateTimer(100, false, [this] { PollStorage(); });
    FWindow->SetOnCloseQuery([this] { return CheckClose(); });
}

TMailerOptionsForm::~TMailerOptionsForm() {
    // The timer goes before the window whose controls it touches.
    FStoragePoll.reset();
}

// Callers use the reference unchecked, so an unknown name throws. Names are plain strings: after
// renaming a control in a Build method, a forgotten use shows up only when it runs.
platform::IDialogControl& TMailerOptionsForm::Control(const std::string& name) {
    platform::IDialogControl* control = FWindow->Find(name);
    if (!control) throw std::logic_error("no control " + name);
    return *control;
}

void TMailerOptionsForm::BuildGeneralPage() {
    auto& w = *FWindow;
    w.Add(LabelFor("UrlLabel", 16, 32, "Úvodní URL", "UrlEdit", kGeneralPage));
    w.Add(Design(TControlKind::ckEdit, "UrlEdit", {216, 28, 356, 23}));
    w.Add(LabelFor("LoginLabel", 16, 72, "Login", "LoginEdit", kGeneralPage));
    w.Add(Design(TControlKind::ckEdit, "LoginEdit", {216, 68, 356, 23}));
    w.Add(LabelFor("PasswordLabel", 16, 112, "Heslo", "PasswordEdit", kGeneralPage));
    TControlDesign password = Design(TControlKind::ckEdit, "PasswordEdit", {216, 108, 356, 23});
    password.Password = true;
    w.Add(password);
    w.Add(LabelFor("StartupModeLabel", 16, 152, "Režim při spuštění", "StartupModeCombo", kGeneralPage));
    TControlDesign mode = Design(TControlKind::ckCombo, "StartupModeCombo", {216, 148, 356, 23});
    // SelectedStartupMode maps these by position, so a change of order or a new item must be made
    // there too.
    mode.Items = {"Automaticky", "Vždy online", "Vždy offline"};
    w.Add(mode).SetIndex(0);
    w.Add(LabelFor("LocaleLabel", 16, 192, "Jazyk rozhraní Chromia", "LocaleCombo", kGeneralPage));
    TControlDesign locale = Design(TControlKind::ckCombo, "LocaleCombo", {216, 188, 356, 23});
    locale.DropDownCount = 14;
    // Added without items; SelectChromiumLocale fills it together with FLocaleCodes.
    w.Add(locale);
    TControlDesign hint = Design(TControlKind::ckLabel, "LocaleHint", {216, 223, 356, 18},
                                 "Změna se projeví po restartu Lorivanu.");
    hint.Grey = true;
    w.Add(hint);
    w.Add(Design(TControlKind::ckCheck, "PreviewLinksCheck", {16, 247, 556, 23},
                 "Otevírat odkazy z e-mailů ve výchozím prohlížeči"))
        .SetChecked(true);
    w.Add(Design(TControlKind::ckCheck, "OfferOfflineCheck", {16, 273, 556, 23},
                 "Při výpadku připojení nabídnout přechod do offline pošty"));
    w.Add(Design(TControlKind::ckLabel, "ShellLabel", {16, 305, 556, 20}));
}

void TMailerOptionsForm::SetOnDiagnostics(std::function<void()> onClick) {
    Control("DiagnosticsButton").SetOnClick(std::move(onClick));
}

// Index 0 and a combo with nothing selected both give the automatic mode.
settings::TMailerStartupMode TMailerOptionsForm::SelectedStartupMode() {
    switch (Control("StartupModeCombo").Index()) {
        case 1: return settings::TMailerStartupMode::msOnline;
        case 2: return settings::TMailerStartupMode::msOffline;
        default: return settings::TMailerStartupMode::msAutomatic;
    }
}

// Rebuilds the combo and FLocaleCodes side by side, so that a combo index is also an index into
// the codes. The requested code is normalized first and then compared exactly; without a match
// nothing is selected.
void TMailerOptionsForm::SelectChromiumLocale(const std::string& code) {
    const std::vector<std::string> entries = settings::ListChromiumLocales(FEnvironment.LocalesFolder);
    const std::string current = settings::NormalizeChromiumLocale(code, FEnvironment.LocalesFolder);
    auto& combo = Control("LocaleCombo");
    std::vector<std::string> texts;
    FLocaleCodes.clear();
    int selected = -1;
    for (const std::string& entry : entries) {
        // "name=code": the code never holds "=", the name might.
        const auto equals = entry.rfind('=');
        // "English=en" splits into "English" and "en", shown as "English (en)". Without "=" rfind
        // gives npos, and npos + 1 wraps to 0, so the whole entry serves as both name and code.
        const std::string name = entry.substr(0, equals);
        const std::string entryCode = entry.substr(equals + 1);
        // The size before the push is the index this entry is about to get.
        if (entryCode == current) selected = static_cast<int>(FLocaleCodes.size());
        texts.push_back(name + " (" + entryCode + ")");
        FLocaleCodes.push_back(entryCode);
    }
    combo.SetItems(texts);
    combo.SetIndex(selected);
    combo.SetEnabled(!texts.empty());
}

// The range check covers an empty list and a combo without a selection; both fall back to the
// normalized form of "cs".
std::string TMailerOptionsForm::SelectedChromiumLocale() {
    const int index = Control("LocaleCombo").Index();
    if (index >= 0 && index < static_cast<int>(FLocaleCodes.size())) return FLocaleCodes[index];
    return settings::NormalizeChromiumLocale("cs", FEnvironment.LocalesFolder);
}

// The password goes out untrimmed, as blanks may belong to it. When the handler returns false the
// dialog stays open with the input intact, so the user can correct it.
void TMailerOptionsForm::SaveClick() {
    if (!FOnSave) return;
    const bool saved = FOnSave(Trimmed(Control("UrlEdit").Text()), Trimmed(Control("LoginEdit").Text()),
                               Control("PasswordEdit").Text(), Control("PreviewLinksCheck").Checked(),
                               Control("OfferOfflineCheck").Checked(), SelectedChromiumLocale(),
                               SelectedStartupMode());
    if (saved) FWindow->EndModal(platform::TModalResult::mrOk);
}

}  // namespace lorivan::dialogs
