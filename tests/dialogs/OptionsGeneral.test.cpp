// The options dialog's general page on the fakes: the design, the language list from a
// locales folder, and what a save hands to the handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dialogs/OptionsForm.h"
#include "tests/dialogs/DialogsTestKit.h"
#include "tests/fakes/FakeDialogs.h"

namespace lorivan::dialogs {
namespace {

using fakes::TFakeDialog;
using settings::TMailerStartupMode;

// Makes a real directory with small files named after the given packs, so the form reads a true
// folder listing. The directory lives as long as the object, so a test must keep the object while
// its form may still read the folder.
class TLocalesFolder {
public:
    explicit TLocalesFolder(std::initializer_list<const char*> packs) {
        // The process id keeps test programs running side by side apart, and the counter keeps
        // folders within one process apart: the first ends in "-1/", the second in "-2/". The
        // slash belongs to Path because callers append file names directly.
        Path = (std::filesystem::temp_directory_path() / ("lorivan-locales-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(++Counter)))
                   .string() + "/";
        std::filesystem::create_directories(Path);
        // Each stream is a temporary that closes at the end of its statement, so every file is
        // written out before the constructor returns.
        for (const char* pack : packs) std::ofstream(Path + pack) << "pak";
    }
    // Removal has to be recursive: besides the pack files, one test puts a subdirectory in here.
    ~TLocalesFolder() { std::filesystem::remove_all(Path); }
    std::string Path;
    static inline int Counter = 0;
};

// The arguments of one call to the save handler. It is filled by position, so the member order
// must match the braces in Make, where the locale comes before the two flags although the handler
// receives it after them.
struct TSaved {
    std::string Url, Login, Password, Locale;
    bool Preview = false, Offer = false;
    TMailerStartupMode Mode = TMailerStartupMode::msAutomatic;
};

// Runs the form on a fake host and records each call of its save handler in Saves. Tests fill in
// controls by name, click, then compare the recorded values.
class GeneralPage : public ::testing::Test {
protected:
    // Builds the form here and not in SetUp because the locales folder differs between tests. Form
    // is null until this has run, so it must come before Dialog, C or any use of Form.
    void Make(const std::string& localesFolder) {
        TOptionsEnvironment environment;
        environment.LocalesFolder = localesFolder;
        environment.Format = test::SpacedCzech();
        Form = std::make_unique<TMailerOptionsForm>(Host, environment);
        // The handler records the call first and then returns Accept, so a refused save leaves an
        // entry too. It reads Accept at call time, which lets a test change the answer between two
        // clicks.
        Form->SetOnSave([this](const std::string& url, const std::string& login, const std::string& password,
                               bool preview, bool offer, const std::string& locale, TMailerStartupMode mode) {
            Saves.push_back({url, login, password, locale, preview, offer, mode});
            return Accept;
        });
    }
    // The cast is unchecked. It holds because the form gets its window from the fake host.
    TFakeDialog& Dialog() { return static_cast<TFakeDialog&>(Form->Window()); }
    fakes::TFakeControl& C(const std::string& name) { return Dialog().Control(name); }

    // Declaration order matters: Host is initialised from Clock, and Form, created later from
    // Host, is destroyed before both.
    fakes::TVirtualClock Clock;
    fakes::TFakeDialogHost Host{Clock};
    std::unique_ptr<TMailerOptionsForm> Form;
    std::vector<TSaved> Saves;
    bool Accept = true;
};

TEST_F(GeneralPage, TheDesignHasEveryControlWithItsTextAndPlace) {
    Make("");
    const auto& design = Dialog().Design();
    EXPECT_EQ(design.Caption, "Nastavení Lorivanu");
    EXPECT_EQ(design.ClientWidth, 620);
    EXPECT_EQ(design.ClientHeight, 434);
    EXPECT_EQ(design.FirstFocus, "UrlEdit");
    // Bounds are left, top, width and height: CancelButton spans 524 + 80 = 604, which leaves 16
    // of the 620 wide client area, the same margin FolderButton has on the left. Page is the index
    // of the tab holding the control, and -1 marks the tab control itself and the buttons outside
    // it.
    struct TRow {
        const char* Name;
        platform::TRect Bounds;
        const char* Text;
        int Page;
    } rows[] = {{"Pages", {12, 12, 596, 366}, "", -1},
                {"UrlLabel", {16, 32, 0, 0}, "Úvodní URL", 0},
                {"UrlEdit", {216, 28, 356, 23}, "", 0},
                {"LoginLabel", {16, 72, 0, 0}, "Login", 0},
                {"PasswordLabel", {16, 112, 0, 0}, "Heslo", 0},
                {"PasswordEdit", {216, 108, 356, 23}, "", 0},
                {"StartupModeLabel", {16, 152, 0, 0}, "Režim při spuštění", 0},
                {"LocaleLabel", {16, 192, 0, 0}, "Jazyk rozhraní Chromia", 0},
                {"LocaleHint", {216, 223, 356, 18}, "Změna se projeví po restartu Lorivanu.", 0},
                {"PreviewLinksCheck", {16, 247, 556, 23}, "Otevírat odkazy z e-mailů ve výchozím prohlížeči", 0},
                {"OfferOfflineCheck", {16, 273, 556, 23}, "Při výpadku připojení nabídnout přechod do offline pošty", 0},
                {"ShellLabel", {16, 305, 556, 20}, "", 0},
                {"SaveAndLoginButton", {370, 392, 146, 28}, "Uložit a &přihlásit", -1},
                {"CancelButton", {524, 392, 80, 28}, "&Zrušit", -1},
                {"FolderButton", {16, 392, 184, 28}, "Otevřít datovou složku", -1},
                {"DiagnosticsButton", {208, 392, 154, 28}, "Diagnostika…", -1},
                {"EngineLabel", {14, 12, 560, 18},
                 "SQLite Multiple Ciphers  ·  ChaCha20-Poly1305  ·  Klíče chrání Windows", 1},
                {"StoragePath", {76, 60, 242, 23}, "", 1},
                {"ChangeFolderButton", {326, 57, 128, 29}, "Změnit složku…", 1},
                {"DefaultFolderButton", {462, 57, 112, 29}, "Výchozí složka", 1},
                {"StorageList", {14, 95, 560, 149}, "", 1},
                {"StorageStatus", {14, 249, 560, 35}, "", 1},
                {"MoveProgress", {14, 284, 560, 7}, "", 1},
                {"CheckButton", {14, 296, 159, 29}, "Zkontrolovat databáze", 1},
                {"OptimizeButton", {181, 296, 115, 29}, "Optimalizovat", 1},
                {"RemoveButton", {394, 296, 180, 29}, "Odstranit místní kopii…", 1}};
    // The control's name is added to each message, since a failure in a loop would otherwise not
    // tell which row it came from.
    for (const auto& row : rows) {
        const auto& d = C(row.Name).Design();
        EXPECT_EQ(d.Bounds, row.Bounds) << row.Name;
        EXPECT_EQ(d.Text, row.Text) << row.Name;
        EXPECT_EQ(d.Page, row.Page) << row.Name;
    }
    EXPECT_EQ(C("Pages").Items(), (std::vector<std::string>{"Obecné", "Místní pošta"}));
    EXPECT_EQ(C("StartupModeCombo").Items(), (std::vector<std::string>{"Automaticky", "Vždy online", "Vždy offline"}));
    EXPECT_EQ(C("StartupModeCombo").Index(), 0);
    EXPECT_TRUE(C("PasswordEdit").Design().Password);
    EXPECT_TRUE(C("PreviewLinksCheck").Checked());
    EXPECT_FALSE(C("OfferOfflineCheck").Checked());
    EXPECT_TRUE(C("SaveAndLoginButton").Design().Default);
    EXPECT_TRUE(C("CancelButton").Design().Cancel);
    // This fixture never calls SetupStorage, so there is no data folder to open yet.
    EXPECT_FALSE(C("FolderButton").Enabled());
    EXPECT_FALSE(C("MoveProgress").Visible());
    EXPECT_EQ(C("LocaleCombo").Design().DropDownCount, 14);
    EXPECT_EQ(C("UrlLabel").Design().Buddy, "UrlEdit");
    const auto& columns = C("StorageList").Design().Columns;
    // This must stop the test on a mismatch: the loop below runs to columns.size() and would read
    // past the five entries of widths.
    ASSERT_EQ(columns.size(), 5u);
    // The widths add up to 208 + 68 + 72 + 94 + 94 = 536, which leaves 24 of the 560 wide list.
    const std::pair<const char*, int> widths[] = {
        {"Schránka", 208}, {"Zprávy", 68}, {"Čekající", 72}, {"Velikost", 94}, {"Volné místo", 94}};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(columns[i].Caption, widths[i].first);
        EXPECT_EQ(columns[i].Width, widths[i].second);
        // Only the first column, with the mailbox name, is left-aligned; the numbers and sizes
        // after it go to the right.
        EXPECT_EQ(columns[i].RightAligned, i > 0);
    }
}

TEST_F(GeneralPage, TheLanguageListShowsThePacksPresentSortedByName) {
    TLocalesFolder folder({"cs.pak", "de.pak", "es-419.pak", "en-GB-oxendict.pak", "CS.pak", "en-us.pak", "sk.pak",
                           "fil.pak", "readme.txt"});
    // A directory that carries a pack's name. The count of five below fails if it gets into the
    // list.
    std::filesystem::create_directories(folder.Path + "xx.pak");
    Make(folder.Path);
    Form->SelectChromiumLocale("de");
    const auto items = C("LocaleCombo").Items();
    // Five of the names qualify: cs, de, es-419, sk and fil. The oxendict variant, the wrongly
    // cased CS and en-us, the text file and the directory are left out.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_TRUE(C("LocaleCombo").Enabled());
    EXPECT_EQ(Form->SelectedChromiumLocale(), "de");
    for (const std::string& code : {"cs", "de", "es-419", "sk", "fil"}) {
        bool found = false;
        // Only the code in parentheses is compared, so the display names of de, es-419 and fil
        // stay open. Czech and Slovak are checked in full below.
        for (const auto& item : items) found = found || item.ends_with(" (" + code + ")");
        EXPECT_TRUE(found) << code;
    }
    EXPECT_NE(std::find(items.begin(), items.end(), "Čeština (cs)"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "Slovenčina (sk)"), items.end());

    // A stored code whose pack is gone, or that is not a valid code, shows the fallback;
    // saving without touching the list stores that fallback.
    for (const char* stored : {"pt-BR", "en-us", "CS", ""}) {
        // "pt-BR" has no file here, "en-us" and "CS" have files that the list leaves out, and the
        // last value is empty, so each round reaches the fallback by a different route.
        Form->SelectChromiumLocale(stored);
        EXPECT_EQ(C("LocaleCombo").Items()[C("LocaleCombo").Index()], "Čeština (cs)") << stored;
        C("UrlEdit").SetText("https://posta.example.cz/ps/");
        C("LoginEdit").SetText("eva");
        C("PasswordEdit").SetText("x");
        // Drops the previous round's entry, so that Saves[0] belongs to this stored code.
        Saves.clear();
        ASSERT_TRUE(C("SaveAndLoginButton").Click());
        ASSERT_EQ(Saves.size(), 1u);
        EXPECT_EQ(Saves[0].Locale, "cs");
    }
}

TEST_F(GeneralPage, WithoutLanguagePacksTheListIsOffAndCzechFallsBackToUsEnglish) {
    TLocalesFolder folder({});
    Make(folder.Path);
    // Czech is the usual fallback, but with an empty folder it has no pack either, so the form
    // must answer with a code that is not in the list.
    Form->SelectChromiumLocale("cs");
    EXPECT_TRUE(C("LocaleCombo").Items().empty());
    EXPECT_FALSE(C("LocaleCombo").Enabled());
    EXPECT_EQ(C("LocaleCombo").Index(), -1);
    EXPECT_EQ(Form->SelectedChromiumLocale(), "en-US");
}

TEST_F(GeneralPage, ASaveHandsOverTrimmedUrlAndLoginAndThePasswordAsTyped) {
    TLocalesFolder folder({"cs.pak", "de.pak"});
    Make(folder.Path);
    Form->SelectChromiumLocale("cs");
    // Leading and trailing spaces, a quote, a backslash and a non-ASCII letter: trimming or
    // escaping the password anywhere on its way would change this value.
    const std::string password = "  pa\"ss\\wörd ";
    bool opened = false;
    // ShowModal runs this handler while the dialog is open. The opened flag is checked afterwards
    // because expectations in a handler that never ran would pass unnoticed.
    Host.SetModalHandler([&](TFakeDialog& dialog) {
        opened = true;
        dialog.Control("UrlEdit").SetText("  https://posta.example.cz/ps/ \t");
        dialog.Control("LoginEdit").SetText(" eva.novakova ");
        dialog.Control("PasswordEdit").SetText(password);
        dialog.Control("OfferOfflineCheck").SetChecked(true);
        dialog.Control("PreviewLinksCheck").SetChecked(false);
        // Index 2 is the third entry, "Vždy offline", and arrives in the handler as msOffline.
        dialog.Control("StartupModeCombo").Choose(2);
        dialog.Control("LocaleCombo").Choose(1);
        // A refused save keeps the dialog open with everything typed.
        Accept = false;
        // A failed ASSERT inside the lambda leaves only the lambda, so the checks after ShowModal
        // still run.
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_TRUE(dialog.Open());
        EXPECT_EQ(dialog.Control("PasswordEdit").Text(), password);
        // Trimming applies to the value handed over, not to the field, which keeps its spaces
        // after the refusal.
        EXPECT_EQ(dialog.Control("UrlEdit").Text(), "  https://posta.example.cz/ps/ \t");
        Accept = true;
        ASSERT_TRUE(dialog.Control("SaveAndLoginButton").Click());
        EXPECT_FALSE(dialog.Open());
    });
    EXPECT_EQ(Form->ShowModal(), platform::TModalResult::mrOk);
    EXPECT_TRUE(opened);
    // One entry comes from the refused click and one from the accepted click. Both must hold the
    // same values, so a refusal may not alter what the next attempt sends.
    ASSERT_EQ(Saves.size(), 2u);
    for (const auto& saved : Saves) {
        EXPECT_EQ(saved.Url, "https://posta.example.cz/ps/");
        EXPECT_EQ(saved.Login, "eva.novakova");
        EXPECT_EQ(saved.Password, password);
        EXPECT_TRUE(saved.Offer);
        EXPECT_FALSE(saved.Preview);
        EXPECT_EQ(saved.Mode, TMailerStartupMode::msOffline);
        // Compared with the form's own selection and not with a fixed code, so the check doesn't
        // depend on which of the two languages is listed second.
        EXPECT_EQ(saved.Locale, Form->SelectedChromiumLocale());
    }
}

TEST_F(GeneralPage, StartModesByIndex) {
    Make("");
    // Index -1 means that nothing is selected, and it must give the automatic mode just as index 0
    // does.
    const std::pair<int, TMailerStartupMode> modes[] = {{0, TMailerStartupMode::msAutomatic},
                                                        {1, TMailerStartupMode::msOnline},
                                                        {2, TMailerStartupMode::msOffline},
                                                        {-1, TMailerStartupMode::msAutomatic}};
    for (const auto& [index, mode] : modes) {
        C("StartupModeCombo").SetIndex(index);
        EXPECT_EQ(Form->SelectedStartupMode(), mode) << index;
    }
}

TEST_F(GeneralPage, CancelClosesWithoutSaving) {
    Make("");
    // Clicking Cancel inside the handler is what ends the modal run; ShowModal then returns
    // mrCancel.
    Host.SetModalHandler([](TFakeDialog& dialog) { dialog.Control("CancelButton").Click(); });
    EXPECT_EQ(Form->ShowModal(), platform::TModalResult::mrCancel);
    EXPECT_TRUE(Saves.empty());
}

}  // namespace
}  // namespace lorivan::dialogs
