// The Qt update dialog for real (offscreen platform), driven by its logic: its fixed layout,
// every state's texts fitting their controls, Esc turning into a cancel, and a picture of
// each state in test-screenshots/update/ for review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>

#include "platform/qt/QtUpdateDialog.h"
#include "tests/update/FakeHttp.h"
#include "tests/update/UpdateKit.h"
#include "update/UpdateDialog.h"

namespace lorivan::update::test {
namespace {

// Fixture that joins the real Qt widgets to the real form logic, with HTTP answers and the reading
// of the installer's version faked. Tests start a form with Start, let events run with Until, and
// compare the widgets' state.
class QtUpdateDialogTest : public ::testing::Test {
protected:
    // One QApplication serves the whole suite, since Qt allows a single instance and widgets need
    // it to exist first. The arguments are static because Qt keeps referring to argc and argv for
    // as long as the application lives.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "update_qt_dialog_test";
        static char* argv[] = {name, nullptr};
        App = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete App;
        App = nullptr;
    }
    void SetUp() override {
        // Filled first: the size and digest in the description below are computed from these
        // 300000 bytes, so the download passes verification.
        Installer = std::string(300000, 'p');
        Http->Answer("/download/lorivan-setup.json",
                     {200, Description("1.2.0.0", "2026-12-18", static_cast<std::int64_t>(Installer.size()),
                                       Sha256Upper(Installer))});
        Http->Answer("/download/lorivan-setup.deb", {200, Installer});
        Environment.Http = Http;
        Environment.Origin = "https://download.lorivan.test";
        Environment.TempFolder = Temp.Path();
        // Replaces reading the version from the package. The served bytes are only a run of one
        // letter, so the version has to come from here, and it matches the one in the description.
        Environment.ReadInstaller = [](const std::string&) { return ProgramRelease("1.2.0.0", ""); };
        View = platform::qt::CreateUpdateDialog(nullptr);
        // A plain pointer to the widget behind View. The fixture does not delete it, and it must
        // not be used once View has been reset.
        Dialog = platform::qt::UpdateDialogWidget(*View);
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // with a null dialog.
        ASSERT_TRUE(Dialog);
        // Shown without a modal loop, so the test keeps control and processes events itself
        // through Until and CheckAndSave.
        Dialog->show();
    }
    void TearDown() override {
        // The form was constructed with a reference to the view, so it goes first.
        Form.reset();
        View.reset();
    }
    // Looks a child up by type and object name. A miss is recorded as a non-fatal failure and null
    // is returned, so the message names the missing control.
    template <class T>
    T* Control(const char* name) {
        T* control = Dialog->findChild<T*>(name);
        EXPECT_TRUE(control) << name;
        return control;
    }
    // Lets the poll timer and painting run until `done` holds (bounded).
    bool Until(const std::function<bool()>& done) {
        // Real time bounds the wait, so a job that never finishes costs 30 seconds and then fails
        // the caller's assertion.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        // Asked once more after the loop, so a condition that came true in the last round still
        // counts.
        return done();
    }
    // Every visible text fits its label whole, and the picture is saved.
    void CheckAndSave(const std::string& state) {
        // Handles pending layout, visibility and paint events first, so the measurements and the
        // picture show the current state.
        QApplication::processEvents();
        for (const char* name : {"installed", "online", "status"}) {
            auto* label = Control<QLabel>(name);
            // A hidden label shows no text, so its width does not matter; status, for example, is
            // hidden once a newer release has been found.
            if (!label || !label->isVisible()) continue;
            const QFontMetrics metrics(label->font());
            // Measures the text as a single line. This applies to status too, although that label
            // may wrap: its height has room for one line only, so wrapped text would be cut.
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width()) << state << " " << name;
            EXPECT_LE(metrics.height(), label->height()) << state << " " << name;
        }
        for (const char* name : {"install", "cancel"}) {
            auto* button = Control<QPushButton>(name);
            const QFontMetrics metrics(button->font());
            // Keeps 12 pixels for the button's frame and padding. The install button is 126 wide,
            // so its text may take up to 114; cancel is 100 wide, which leaves 88.
            EXPECT_LE(metrics.horizontalAdvance(button->text()) + 12, button->width()) << state << " " << name;
        }
        // Pictures are optional: without this variable the fit checks above still run and nothing
        // is written.
        const char* folder = std::getenv("LORIVAN_UPDATE_SCREENSHOTS");
        if (!folder) return;
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(Dialog->grab().save(QString::fromStdString(std::string(folder) + "/" + state + ".png"))) << state;
    }
    QString Text(const char* name) { return Control<QLabel>(name)->text(); }
    // An empty known release makes the form check online first; a filled one, as from Found, lets
    // the dialog begin with its result already there.
    void Start(const std::string& installed, const TMailerRelease& known) {
        Form = std::make_unique<TMailerUpdateForm>(*View, Environment, ProgramRelease(installed, "2026-12-01"));
        Form->Prepare(known);
    }
    // Parses the same description the fake server gives, so a form started with this release
    // expects exactly the bytes that will be downloaded.
    TMailerRelease Found() {
        return ParseReleaseDescription(Description("1.2.0.0", "2026-12-18",
                                                   static_cast<std::int64_t>(Installer.size()),
                                                   Sha256Upper(Installer)));
    }

    static QApplication* App;
    std::shared_ptr<TFakeHttp> Http = std::make_shared<TFakeHttp>();
    TUpdateEnvironment Environment;
    TScratch Temp;
    std::string Installer;
    std::unique_ptr<platform::IUpdateDialogView> View;
    QDialog* Dialog = nullptr;
    // Declared after View, so even without TearDown it would be destroyed before the view it
    // refers to.
    std::unique_ptr<TMailerUpdateForm> Form;
};
QApplication* QtUpdateDialogTest::App = nullptr;

TEST_F(QtUpdateDialogTest, LayoutAsDesigned) {
    EXPECT_EQ(Dialog->windowTitle(), QString::fromUtf8("Aktualizace Lorivanu"));
    EXPECT_EQ(Dialog->size(), QSize(370, 146));
    struct TPlace {
        const char* Name;
        QRect Rect;
    };
    // The numbers fit together: labels and bar end at 16 + 338 = 354, leaving a 16 pixel margin of
    // the 370. The install button ends at 120 + 126 = 246, then comes a gap of 8, and cancel ends
    // at 254 + 100 = 354 as well.
    for (const TPlace& p : {TPlace{"installed", {16, 16, 338, 17}}, TPlace{"online", {16, 40, 338, 17}},
                            TPlace{"status", {16, 62, 338, 18}}, TPlace{"progress", {16, 82, 338, 8}},
                            TPlace{"install", {120, 102, 126, 28}}, TPlace{"cancel", {254, 102, 100, 28}}}) {
        // Looked up as plain QWidget because the list mixes labels, a progress bar and buttons.
        auto* widget = Dialog->findChild<QWidget*>(p.Name);
        ASSERT_TRUE(widget) << p.Name;
        EXPECT_EQ(widget->geometry(), p.Rect) << p.Name;
    }
    EXPECT_EQ(Control<QPushButton>("install")->text(), QString::fromUtf8("Aktualizovat"));
    EXPECT_EQ(Control<QPushButton>("cancel")->text(), QString::fromUtf8("Nyní ne"));
    EXPECT_TRUE(Control<QLabel>("status")->wordWrap());
}

TEST_F(QtUpdateDialogTest, CheckingThenANewerRelease) {
    Http->Hold(TFakeHttp::THold::hNone);
    Start("1.1.30.0", {});
    // Read before any events are processed, so this is the state that Prepare itself leaves
    // behind.
    EXPECT_EQ(Text("online"), QString::fromUtf8("Verze na internetu: zjišťuji…"));
    EXPECT_FALSE(Control<QPushButton>("install")->isEnabled());
    CheckAndSave("1-checking");
    // The form drops its job once the result has been taken over, so a null job means the texts
    // below are final.
    ASSERT_TRUE(Until([&] { return Form->Job() == nullptr; }));
    EXPECT_EQ(Text("installed"), QString::fromUtf8("Nainstalovaná verze: 1.1.30.0"));
    EXPECT_EQ(Text("online"), QString::fromUtf8("Verze na internetu: 1.2.0.0"));
    EXPECT_TRUE(Control<QPushButton>("install")->isEnabled());
    EXPECT_FALSE(Control<QLabel>("status")->isVisible());
    EXPECT_FALSE(Control<QProgressBar>("progress")->isVisible());
    CheckAndSave("2-newer-release");
}

TEST_F(QtUpdateDialogTest, NotNewerAndUnavailable) {
    // Installed and known release have the same version number, and an equal version is not an
    // update.
    Start("1.2.0.0", Found());
    EXPECT_FALSE(Control<QPushButton>("install")->isEnabled());
    CheckAndSave("3-not-newer");
    // The old form must be gone before the next one is built on the same view. Assigning in Start
    // alone would construct the new form first and destroy the old one afterwards.
    Form.reset();
    // Simulates a failed connection. The label then says only that the version is unavailable, and
    // the reason goes into its tooltip.
    Http->Answer("/download/lorivan-setup.json", {0, "", true});
    Start("1.1.30.0", {});
    ASSERT_TRUE(Until([&] { return Form->Job() == nullptr; }));
    EXPECT_EQ(Text("online"), QString::fromUtf8("Verze na internetu: nedostupná"));
    EXPECT_EQ(Control<QLabel>("online")->toolTip(), QString::fromUtf8("Could not connect to server"));
    CheckAndSave("4-unavailable");
}

TEST_F(QtUpdateDialogTest, DownloadingVerifyingAndCancellingWithEsc) {
    Start("1.1.30.0", Found());
    // Set before the click, so the download is sure to stop at half and the 50 % state lasts until
    // Release.
    Http->Hold(TFakeHttp::THold::hHalfway);
    Control<QPushButton>("install")->click();
    EXPECT_EQ(Text("status"), QString::fromUtf8("Stahuji instalátor…"));
    ASSERT_TRUE(Http->WaitHeld());
    // The fake stops after half of the 300000 bytes, which gives 50 %. The starting text ends in a
    // single ellipsis character and this one uses three dots; the comparison is exact.
    ASSERT_TRUE(Until([&] { return Text("status") == QString::fromUtf8("Stahuji instalátor... 50 %"); }));
    EXPECT_EQ(Control<QProgressBar>("progress")->value(), 50);
    EXPECT_TRUE(Control<QProgressBar>("progress")->isVisible());
    EXPECT_FALSE(Control<QPushButton>("install")->isEnabled());
    CheckAndSave("5-downloading");
    // Esc asks to close: the dialog stays and cancels.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers at once and does not take ownership, so the event can live on the stack
    // and the result can be checked on the next line.
    QApplication::sendEvent(Dialog, &esc);
    EXPECT_TRUE(Dialog->isVisible());
    EXPECT_EQ(Text("status"), QString::fromUtf8("Ruším požadavek…"));
    EXPECT_FALSE(Control<QPushButton>("cancel")->isEnabled());
    CheckAndSave("7-cancelling");
    // The transfer is let go only now. While it was held the job could not end, which kept the
    // cancelling state stable for the checks and the picture.
    Http->Release();
    ASSERT_TRUE(Until([&] { return Form->Job() == nullptr; }));
    EXPECT_EQ(Dialog->result(), QDialog::Rejected);
    // Cancelling must leave no partly downloaded file behind.
    EXPECT_TRUE(FolderEntries(Temp.Path()).empty());
}

TEST_F(QtUpdateDialogTest, Verifying) {
    Start("1.1.30.0", Found());
    // Holds the transfer after the last byte, so the dialog stays at 100 % with the verifying text
    // until Release.
    Http->Hold(TFakeHttp::THold::hAllBytes);
    Control<QPushButton>("install")->click();
    ASSERT_TRUE(Http->WaitHeld());
    ASSERT_TRUE(Until([&] { return Text("status") == QString::fromUtf8("Ověřuji stažený instalátor..."); }));
    EXPECT_EQ(Control<QProgressBar>("progress")->value(), 100);
    CheckAndSave("6-verifying");
    Http->Release();
    ASSERT_TRUE(Until([&] { return Form->Job() == nullptr; }));
    EXPECT_EQ(Dialog->result(), QDialog::Accepted);
    // After success the file still exists and the form hands out its path, so the test has to
    // remove it.
    ASSERT_FALSE(Form->Installer().empty());
    RemoveInstaller(Form->Installer());
}

}  // namespace
}  // namespace lorivan::update::test
