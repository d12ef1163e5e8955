// The Qt side of the dialogs and the window's commands (offscreen): the window thread's queue,
// the designed places and anchors, the close query, and the status area's menu button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <thread>

#include "dialogs/DiagnosticsForm.h"
#include "dialogs/OptionsForm.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtMainForm.h"
#include "platform/qt/QtSyncBar.h"
#include "platform/qt/QtToolkit.h"
#include "tests/dialogs/DialogsTestKit.h"

namespace lorivan::platform::qt {
namespace {

// The toolkit is static and shared by the whole suite, because Qt allows one application object
// per process. Host is an ordinary member, so gtest builds a fresh one with the fixture for each
// test.
class QtDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static, because QApplication holds argc by reference and needs argv to stay valid for as
        // long as it lives; plain locals would dangle once this function returned.
        static int argc = 1;
        static char name[] = "qt_dialogs_test";
        static char* argv[] = {name, nullptr};
        Toolkit = new TQtToolkit(argc, argv);
    }
    static void TearDownTestSuite() {
        delete Toolkit;
        Toolkit = nullptr;
    }
    // Pumps the event loop until done() holds, and returns false once more than ms milliseconds
    // have passed. The condition is tested before the clock, so one that already holds returns
    // true without processing any event. The short sleep keeps the loop from spinning when the
    // queue is empty.
    static bool ProcessUntil(const std::function<bool()>& done, int ms = 5000) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done()) {
            if (elapsed.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static inline TQtToolkit* Toolkit = nullptr;
    TQtDialogHost Host{nullptr, std::make_shared<const std::string>("Lorivan CEF")};
};

TEST_F(QtDialogs, WorkQueuedFromAnotherThreadRunsOnTheWindowThreadInOrder) {
    const auto main = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread worker([&] {
        // Each job copies i, since it runs long after the loop has moved on; the two vectors are
        // captured by reference and outlive the wait below.
        for (int i = 0; i < 3; ++i)
            Toolkit->QueueToMain([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    });
    // After the join all three jobs are queued while this thread has processed no events, so an
    // empty vector shows that queueing did not run them on the worker.
    worker.join();
    EXPECT_TRUE(order.empty()) << "nothing runs before the window thread's loop";
    ASSERT_TRUE(ProcessUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto& id : threads) EXPECT_EQ(id, main);
}

TEST_F(QtDialogs, TheOptionsDialogHasItsDesignedSizeAndPlaces) {
    dialogs::TMailerOptionsForm form(Host);
    QWidget* dialog = DialogWidget(form.Window());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("Nastavení Lorivanu"));
    EXPECT_EQ(dialog->size(), QSize(620, 434));
    auto* url = dialog->findChild<QLineEdit*>("UrlEdit");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->geometry(), QRect(216, 28, 356, 23));
    auto* password = dialog->findChild<QLineEdit*>("PasswordEdit");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    auto* save = dialog->findChild<QPushButton*>("SaveAndLoginButton");
    ASSERT_NE(save, nullptr);
    // The button's right edge is at 370 + 146 = 516, and its bottom at 392 + 28 = 420 lies 14 px
    // above the dialog's lower edge at 434.
    EXPECT_EQ(save->geometry(), QRect(370, 392, 146, 28));
    EXPECT_TRUE(dialog->findChild<QCheckBox*>("PreviewLinksCheck")->isChecked());
    auto* list = dialog->findChild<QTreeWidget*>("StorageList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->columnCount(), 5);
    EXPECT_EQ(list->columnWidth(0), 208);
    // Every label's text fits in front of its field.
    for (const char* name : {"UrlLabel", "LoginLabel", "PasswordLabel", "StartupModeLabel", "LocaleLabel"}) {
        // PasswordLabel is measured with kKeepPasswordLabel as its text, whatever the form gave it
        // at the start.
        form.Control("PasswordLabel").SetText(dialogs::kKeepPasswordLabel);
        auto* label = dialog->findChild<QWidget*>(name);
        ASSERT_NE(label, nullptr) << name;
        // QRect::right() is the last column inside, x + width - 1. A limit of 214 leaves column
        // 215 free before a field that starts at 216, as UrlEdit does.
        EXPECT_LE(label->geometry().right(), 214) << name;
    }
}

// ShowModal blocks, so the steps run inside its event loop. The queued call starts a move, tries
// both ways of closing and then supplies the store's answer; the timer waits for ReplyPending() to
// turn false and closes again.
TEST_F(QtDialogs, ClosingAsksTheDialogFirst) {
    dialogs::test::TScriptedMaintenance store;
    dialogs::TMailerOptionsForm form(Host);
    form.SetupStorage("/tmp", store.Handler(), "/tmp/default");
    bool refused = false, closed = false;
    QTimer watch;  // once the reply is shown, the close box closes
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (form.ReplyPending()) return;
        watch.stop();
        auto* dialog = qobject_cast<QDialog*>(DialogWidget(form.Window()));
        dialog->close();
        closed = !dialog->isVisible();
        // Ends the modal loop even if the close was refused, so the fault shows up as a failed
        // check on closed and not as a test that hangs.
        if (!closed) dialog->done(QDialog::Rejected);
    });
    // Queued and not called directly: the dialog must already be visible, or the isVisible() check
    // after the two refused attempts would mean nothing.
    QMetaObject::invokeMethod(qApp, [&] {
        form.MoveStorage("/srv");
        auto* dialog = qobject_cast<QDialog*>(DialogWidget(form.Window()));
        dialog->reject();  // Escape: the cancel button is off during a move
        dialog->close();   // the close box: refused by the close query
        refused = dialog->isVisible();
        const bool answered = store.Answer(R"({"ok":false,"code":"full"})");
        EXPECT_TRUE(answered);
        EXPECT_EQ(store.Commands, std::vector<std::string>{"MOVE:/srv"});
        watch.start();
    }, Qt::QueuedConnection);
    EXPECT_EQ(form.ShowModal(), TModalResult::mrCancel);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(closed);
    // This is the text for the answer's code "full". The form outlives its modal run, so the label
    // can still be read here.
    EXPECT_EQ(form.Control("StorageStatus").Text(), "Na cílovém disku není dost místa. Původní složka zůstala zachována.");
}

TEST_F(QtDialogs, TheDiagnosticsFollowTheirAnchorsWhenResized) {
    dialogs::TSyncDiagnosticsForm form(Host);
    QWidget* dialog = DialogWidget(form.Window());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->minimumSize(), QSize(720, 380));
    // Fires once ShowModal has started its loop, so the resize happens to a dialog that is shown.
    QTimer::singleShot(0, [&] {
        dialog->resize(800, 400);
        QCoreApplication::processEvents();
        auto* close = dialog->findChild<QPushButton*>("CloseButton");
        auto* refresh = dialog->findChild<QPushButton*>("RefreshButton");
        auto* retry = dialog->findChild<QPushButton*>("RetryButton");
        // At 800 x 400 the button ends at 674 + 110 = 784 and 356 + 30 = 386, so it keeps 16 px to
        // the right and 14 px below. RefreshButton shares the right edge, 634 + 150 = 784, but
        // stays at the top; RetryButton stays at the left and follows the bottom.
        EXPECT_EQ(close->geometry(), QRect(674, 356, 110, 30));
        EXPECT_EQ(refresh->geometry(), QRect(634, 10, 150, 30));
        EXPECT_EQ(retry->geometry().topLeft(), QPoint(16, 356));
        auto* reasons = dialog->findChild<QTreeWidget*>("Reasons");
        EXPECT_GT(reasons->width(), 700);
        // Without this the ShowModal() call below would not return.
        qobject_cast<QDialog*>(dialog)->done(QDialog::Rejected);
    });
    form.ShowModal();
}

TEST_F(QtDialogs, TheStatusAreaHasAMenuButtonWithTheWindowsCommands) {
    struct TEvents : IFormEvents {
        // Empty on purpose: the menu's commands arrive through the callback given to SetMenu, not
        // as window messages.
        void OnMessage(uint32_t, intptr_t, intptr_t) override {}
    } events;
    auto form = Toolkit->CreateMainForm(events, 800, 600, 360, 260, "Lorivan CEF");
    auto bar = form->CreateSyncBar();
    bar->SetHeight(28);
    EXPECT_FALSE(bar->Visible());
    std::vector<intptr_t> chosen;
    bar->SetMenu({{0x1E00, "Nastavení…"}, {0x1E50, "Ukončit Lorivan"}}, [&](intptr_t c) { chosen.push_back(c); });
    EXPECT_TRUE(bar->Visible()) << "the menu button keeps the bar, also without a state";
    // The cast holds because this bar was made by the Qt toolkit's own form.
    auto* widget = static_cast<TQtSyncBar&>(*bar).Widget();
    ASSERT_NE(widget->MenuButton(), nullptr);
    ASSERT_NE(widget->Menu(), nullptr);
    const auto actions = widget->Menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Nastavení…"));
    EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Ukončit Lorivan"));
    // Runs the callback at once, as a click would; only the triggered entry's command may be in
    // chosen.
    actions[1]->trigger();
    EXPECT_EQ(chosen, (std::vector<intptr_t>{0x1E50}));
    form->Show();
    // Waits for a real width as well as visibility, since the button's place is read from the
    // layout next.
    ASSERT_TRUE(ProcessUntil([&] { return widget->isVisible() && widget->width() > 100; }));
    const QRect button = widget->MenuButton()->geometry();
    // right() is the last column inside, so width - 3 leaves two columns free at the edge. The
    // height of 24 leaves 4 px of the bar's 28.
    EXPECT_EQ(button.right(), widget->width() - 3);
    EXPECT_EQ(button.height(), 24);
    // A state shown keeps the button; an empty one leaves the bar with the button only.
    bar->Display({"Synchronizace dokončena", "", "", "", "", 0x2E7D32});
    EXPECT_TRUE(bar->Visible());
    bar->Display({});
    EXPECT_TRUE(bar->Visible());
    EXPECT_TRUE(widget->MenuButton()->isVisible());
}

}  // namespace
}  // namespace lorivan::platform::qt
