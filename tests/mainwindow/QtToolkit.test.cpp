// The Qt toolkit for real (offscreen platform): posted messages cross threads, timers tick,
// message boxes speak Czech, close queries can refuse, hosts have native windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/qt/QtMessageBox.h"
#include "platform/qt/QtToolkit.h"

namespace lorivan::platform::qt {
namespace {

// Records what a form reports to its owner, for tests that drive the toolkit with real Qt widgets.
// The suite shares one TQtToolkit, and each test gets a new form that reports to its own Events.
// Nothing is delivered until an event loop runs on the test's thread, so the tests turn it
// themselves with ProcessUntil, enter it with Run, or rely on the loop inside a modal message box.
// In the last case a timer set beforehand must act on the box, because the call blocks until the
// box is closed.
struct TEvents : IFormEvents {
    std::vector<uint32_t> Messages;
    std::vector<std::thread::id> Threads;
    bool AllowClose = true;
    int Closed = 0, Shown = 0;
    void OnMessage(uint32_t message, intptr_t wParam, intptr_t lParam) override {
        // Adds the three values into one number, so a single vector shows whether both parameters
        // arrived: 0x8003 with 1 and 2 is stored as 0x8006.
        Messages.push_back(message + static_cast<uint32_t>(wParam + lParam));
        Threads.push_back(std::this_thread::get_id());
    }
    bool OnCloseQuery() override { return AllowClose; }
    void OnClose() override { ++Closed; }
    void OnShow() override { ++Shown; }
};

class QtToolkitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static because Qt goes on using argc and argv after the constructor has returned.
        static int argc = 1;
        static char name[] = "qt_toolkit_test";
        static char* argv[] = {name, nullptr};
        Toolkit = new TQtToolkit(argc, argv);
    }
    static void TearDownTestSuite() {
        delete Toolkit;
        Toolkit = nullptr;
    }

    // Spins the window thread's loop until `done` holds, at most five seconds.
    static bool ProcessUntil(const std::function<bool()>& done) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done()) {
            // Giving up returns false, so the caller's assertion fails instead of the test
            // hanging.
            if (elapsed.elapsed() > 5000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    static TQtToolkit* Toolkit;
    // Declared before the form, which reports to it: members are destroyed in reverse order, so
    // the form goes first.
    TEvents Events;
    // Runs when the fixture object is built for each test, after SetUpTestSuite has created the
    // toolkit.
    std::unique_ptr<IMainForm> Form = Toolkit->CreateMainForm(Events, 1100, 740, 360, 260, "Lorivan CEF");
};

TQtToolkit* QtToolkitTest::Toolkit = nullptr;

TEST_F(QtToolkitTest, MessagesPostedFromAnyThreadAreHandledInOrderOnTheWindowThread) {
    const auto windowThread = std::this_thread::get_id();
    std::thread other([&] {
        // Cycles through 0x8001 to 0x800A five times, so a swapped or lost message shows up as a
        // wrong number at its index.
        for (uint32_t i = 0; i < 50; ++i) Form->PostMessage(0x8001 + (i % 10), 0, 0);
    });
    // Joining first guarantees that the 50 messages are queued before the next one, which makes
    // the expected order certain.
    other.join();
    Form->PostMessage(0x8003, 1, 2);
    EXPECT_TRUE(Events.Messages.empty()) << "posting never handles at once";
    ASSERT_TRUE(ProcessUntil([&] { return Events.Messages.size() == 51; }));
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(Events.Messages[i], 0x8001 + (i % 10));
    EXPECT_EQ(Events.Messages.back(), 0x8006u);
    for (const auto& id : Events.Threads) EXPECT_EQ(id, windowThread);
}

TEST_F(QtToolkitTest, MessagesStillQueuedWhenTheFormGoesAreDropped) {
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) Form->PostMessage(0x8002);
    });
    other.join();
    // The form goes while five messages are still waiting. Events outlives it, so a late delivery
    // would be recorded and fail the check below.
    Form.reset();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(Events.Messages.empty());
}

TEST_F(QtToolkitTest, TimersTickUntilStoppedAndCanBeRetuned) {
    int ticks = 0;
    std::unique_ptr<IWindowTimer> timer;
    // Assigned separately from its declaration because the callback uses the variable to stop its
    // own timer.
    timer = Form->CreateTimer(10, true, [&] {
        if (++ticks == 3) timer->SetEnabled(false);
    });
    EXPECT_TRUE(timer->Enabled());
    ASSERT_TRUE(ProcessUntil([&] { return ticks == 3; }));
    EXPECT_FALSE(timer->Enabled());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(ticks, 3);
    timer->SetInterval(5);
    EXPECT_FALSE(timer->Enabled()) << "retuning a stopped timer does not start it";
    EXPECT_EQ(timer->Interval(), 5);

    int selfDestroyed = 0;
    std::unique_ptr<IWindowTimer> doomed;
    doomed = Form->CreateTimer(5, true, [&] {
        ++selfDestroyed;
        // The timer is destroyed from within its own callback, which the toolkit must survive. The
        // count is raised first, since the reset may destroy the lambda together with its
        // captures.
        doomed.reset();
    });
    ASSERT_TRUE(ProcessUntil([&] { return selfDestroyed == 1; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(selfDestroyed, 1);
}

// Fills a box without showing it and reads the buttons back. Escape belongs to "Ne" even when
// "Ano" is the default, so dismissing a yes-no question never counts as consent; a box with one
// button gives that button both roles.
TEST_F(QtToolkitTest, MessageBoxesHaveCzechButtonsAndTheChosenDefault) {
    struct TCase {
        TMessageButtons Buttons;
        TMessageResult Default;
        std::vector<QString> Captions;
        QString DefaultCaption;
        QString EscapeCaption;
    } cases[] = {
        {TMessageButtons::mbYesNo, TMessageResult::mrNo, {"Ano", "Ne"}, "Ne", "Ne"},
        {TMessageButtons::mbYesNo, TMessageResult::mrYes, {"Ano", "Ne"}, "Ano", "Ne"},
        {TMessageButtons::mbOk, TMessageResult::mrOk, {"OK"}, "OK", "OK"},
    };
    for (const auto& c : cases) {
        QMessageBox box;
        PrepareMessageBox(box, TMessageKind::mkWarning, "Lorivan CEF", "Ukončit Lorivan?", c.Buttons,
                          c.Default);
        std::vector<QString> captions;
        for (auto* button : box.buttons()) captions.push_back(button->text());
        // Qt may arrange the buttons differently from platform to platform, so the captions are
        // sorted before they are compared.
        std::sort(captions.begin(), captions.end());
        EXPECT_EQ(captions, c.Captions);
        ASSERT_NE(box.defaultButton(), nullptr);
        EXPECT_EQ(box.defaultButton()->text(), c.DefaultCaption);
        EXPECT_EQ(box.escapeButton()->text(), c.EscapeCaption);
        EXPECT_EQ(box.text(), QString("Ukončit Lorivan?"));
        EXPECT_EQ(box.icon(), QMessageBox::Warning);
    }
}

TEST_F(QtToolkitTest, AModalMessageBoxAnswersWithTheButtonPressed) {
    // An empty caption means that no button is pressed and the box is rejected, which must answer
    // mrNo.
    for (const auto& [press, expected] :
         std::vector<std::pair<QString, TMessageResult>>{{"Ano", TMessageResult::mrYes},
                                                         {"Ne", TMessageResult::mrNo},
                                                         {"", TMessageResult::mrNo}}) {
        // Set before MessageBox is called, because that call returns only after the box has
        // closed.
        QTimer::singleShot(50, [press = press] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            if (press.isEmpty()) {
                box->reject();  // Esc or the close box
                return;
            }
            for (auto* button : box->buttons())
                if (button->text() == press) button->click();
        });
        EXPECT_EQ(Form->MessageBox(TMessageKind::mkConfirmation, "Pokračovat?",
                                   TMessageButtons::mbYesNo, TMessageResult::mrNo),
                  expected)
            << press.toStdString();
    }
}

// The box's caption: the application title unless the caller names one ("Lorivan" for the
// window's warnings).
TEST_F(QtToolkitTest, AMessageBoxCarriesTheCaptionItIsGivenElseTheApplicationTitle) {
    Toolkit->SetApplicationTitle("Lorivan CEF");
    // The empty caption stands for a caller that names none, so the title set above is expected in
    // its place.
    for (const std::string caption : {std::string("Lorivan"), std::string()}) {
        QString seen;
        // The modal box runs its own loop: the timer reads it there and closes it.
        QTimer::singleShot(0, [&seen] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen = box->windowTitle();
                box->accept();
            }
        });
        Form->MessageBox(TMessageKind::mkWarning, "Odkaz se nepodařilo otevřít ve výchozím prohlížeči.",
                         TMessageButtons::mbOk, TMessageResult::mrOk, caption);
        EXPECT_EQ(seen.toStdString(), caption.empty() ? "Lorivan CEF" : caption) << caption;
    }
}

// Closes the form twice: first with the query refusing, which leaves it visible and OnClose
// uncalled, then with the query agreeing, which hides it, calls OnClose once and ends Run with 0.
TEST_F(QtToolkitTest, CloseQueryCanKeepTheWindowOpenAndAGrantedCloseEndsTheLoop) {
    Form->Show();
    ASSERT_TRUE(ProcessUntil([&] { return Form->Visible(); }));
    EXPECT_EQ(Events.Shown, 1);
    Events.AllowClose = false;
    Form->Close();
    EXPECT_TRUE(Form->Visible());
    EXPECT_EQ(Events.Closed, 0);

    Events.AllowClose = true;
    // Run blocks, so the close is queued beforehand and happens once the loop is turning.
    QTimer::singleShot(0, [&] { Form->Close(); });
    // The exit code 99 differs from the expected 0, so a loop that never ended by itself fails the
    // check on Run.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });  // a stuck loop ends the test
    EXPECT_EQ(Toolkit->Run(), 0);
    EXPECT_FALSE(Form->Visible());
    EXPECT_EQ(Events.Closed, 1);
}

TEST_F(QtToolkitTest, CaptionStatusAndHostsBehaveAsControlsOfTheForm) {
    Form->SetCaption("Lorivan CEF 1.2.3 \u2013 Doručená pošta");
    EXPECT_EQ(Form->Caption(), "Lorivan CEF 1.2.3 \u2013 Doručená pošta");
    EXPECT_GT(Form->Dpi(), 0);

    Form->SetStatusText("Načítám stránku…");
    Form->SetStatusVisible(true);
    EXPECT_EQ(Form->StatusText(), "Načítám stránku…");
    EXPECT_TRUE(Form->StatusVisible());

    // Declared before the host whose callback writes to it, so it is still alive when the host is
    // destroyed.
    std::vector<TRect> resizes;
    // The first host follows the form's client area, while the second is given its own bounds and
    // must ignore later resizes of the form.
    auto host = Form->CreateBrowserHost(true, {}, false);
    auto fixed = Form->CreateBrowserHost(false, {0, 0, 1024, 720}, false);
    host->SetOnResize([&](const TRect& r) { resizes.push_back(r); });
    EXPECT_NE(host->Handle(), 0u);
    EXPECT_NE(host->Handle(), fixed->Handle());
    EXPECT_NE(host->Handle(), Form->Handle());
    EXPECT_FALSE(host->Visible());
    EXPECT_EQ(fixed->ClientRect(), (TRect{0, 0, 1024, 720}));

    Form->Show();
    host->SetVisible(true);
    EXPECT_TRUE(host->Visible());
    ASSERT_TRUE(ProcessUntil([&] { return Form->Visible(); }));
    Form->SetBounds({50, 60, 800, 600});
    // The new size reaches the host through the event loop, hence the wait. Its rectangle starts
    // at 0, 0 wherever the form stands on the screen.
    ASSERT_TRUE(ProcessUntil([&] { return host->ClientRect() == TRect{0, 0, 800, 600}; }));
    ASSERT_FALSE(resizes.empty());
    EXPECT_EQ(resizes.back(), (TRect{0, 0, 800, 600}));
    EXPECT_EQ(fixed->ClientRect(), (TRect{0, 0, 1024, 720})) << "a host with bounds keeps them";
    host.reset();
    fixed.reset();
}


TEST_F(QtToolkitTest, StatusLabelFillsTheClientAreaCentredWrappedAndInFrontOfThePage) {
    auto host = Form->CreateBrowserHost(true, {}, true);
    Form->SetStatusText("Načítám stránku…");
    Form->Show();
    ASSERT_TRUE(ProcessUntil([&] { return Form->Visible(); }));
    // The form's interface does not hand out the label, so it is searched for by its text among
    // the labels of the top-level windows; the text must therefore be set before this.
    QLabel* label = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        for (QLabel* candidate : top->findChildren<QLabel*>())
            if (candidate->text() == QString::fromUtf8("Načítám stránku…")) label = candidate;
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << "page titles and server texts are no markup";
    EXPECT_FALSE(Form->StatusVisible()) << "hidden until there is something to say";

    Form->SetStatusVisible(true);
    EXPECT_TRUE(Form->StatusVisible());
    QWidget* area = label->parentWidget();
    ASSERT_NE(area, nullptr);
    // Qt draws later siblings over earlier ones, and raising a widget moves it to the end of its
    // parent's list, so the last index means in front.
    EXPECT_EQ(area->children().indexOf(label), area->children().size() - 1)
        << "the status is raised above the browser host";
    Form->SetBounds({40, 40, 700, 500});
    ASSERT_TRUE(ProcessUntil([&] { return host->ClientRect() == TRect{0, 0, 700, 500}; }));
    // A widget's geometry is given in its parent's coordinates, so it can be compared directly
    // with the parent's own rectangle.
    EXPECT_EQ(label->geometry(), area->rect()) << "the label covers the whole client area";
    EXPECT_EQ(label->geometry(), QRect(0, 0, 700, 500));
    Form->SetStatusVisible(false);
    EXPECT_TRUE(label->isHidden());
}

}  // namespace
}  // namespace lorivan::platform::qt
