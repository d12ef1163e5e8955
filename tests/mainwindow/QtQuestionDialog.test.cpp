// The toolkit's question dialog for real (offscreen platform): its texts, the default
// button, the two buttons' width and place around the client area's middle at any width,
// and the answer of each way of closing it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "platform/qt/QtQuestionDialog.h"

namespace lorivan::platform::qt {
namespace {

// Tests the question dialog with real widgets. Two tests let PrepareQuestionDialog fill a dialog
// of their own and find its parts by the object names "text", "icon", "yes" and "no", so renaming
// one breaks them. The last runs ShowQuestionDialog, which blocks until a timer closes the dialog
// from inside its modal loop. The application object is shared by the suite, because Qt allows one
// per process and widgets cannot exist without it.
class QtQuestionDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QApplication keeps a reference to argc and the pointer to argv, so these must live as
        // long as it does; ordinary locals would be gone after this function.
        static int argc = 1;
        static char name[] = "qt_question_test";
        static char* argv[] = {name, nullptr};
        App = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete App;
        App = nullptr;
    }
    static TQuestionDialog Question() {
        TQuestionDialog q;
        q.Caption = "Lorivan – ztráta připojení";
        q.Text = "Spojení s poštovním serverem se přerušilo.\r\nChcete otevřít místní poštu?";
        q.YesCaption = "Otevřít místní poštu";
        q.NoCaption = "Zůstat online";
        return q;
    }
    static QApplication* App;
};
QApplication* QtQuestionDialogTest::App = nullptr;

TEST_F(QtQuestionDialogTest, ShowsItsTextsWithNoAsTheDefault) {
    QDialog dialog;
    PrepareQuestionDialog(dialog, Question());
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Lorivan – ztráta připojení"));
    auto* text = dialog.findChild<QLabel*>("text");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QString::fromUtf8("Spojení s poštovním serverem se přerušilo.\r\nChcete otevřít místní poštu?"));
    // Plain text keeps Qt from reading the question as markup.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    auto* icon = dialog.findChild<QLabel*>("icon");
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->pixmap().isNull()) << "the question icon";
    auto* yes = dialog.findChild<QPushButton*>("yes");
    auto* no = dialog.findChild<QPushButton*>("no");
    ASSERT_TRUE(yes && no);
    EXPECT_EQ(yes->text(), QString::fromUtf8("Otevřít místní poštu"));
    EXPECT_EQ(no->text(), QString::fromUtf8("Zůstat online"));
    EXPECT_TRUE(no->isDefault());
    EXPECT_FALSE(yes->isDefault());
}

TEST_F(QtQuestionDialogTest, ButtonsSitAroundTheMiddleOfTheClientAreaAtAnyWidth) {
    QDialog dialog;
    PrepareQuestionDialog(dialog, Question());
    dialog.show();
    auto* yes = dialog.findChild<QPushButton*>("yes");
    auto* no = dialog.findChild<QPushButton*>("no");
    ASSERT_TRUE(yes && no);
    const int natural = dialog.sizeHint().width();
    // Adding 101 changes the parity of the width, so the rounding of the middle is tested as well.
    // At a width of 601 the middle is 300: yes spans 132 to 295 and no starts at 305, leaving a
    // gap of 10.
    for (int width : {natural, natural + 101, natural + 400}) {
        dialog.resize(width, dialog.height());
        // Lets pending resize and layout events run before the positions are read.
        QApplication::processEvents();
        const int middle = dialog.width() / 2;
        EXPECT_EQ(yes->width(), 163) << width;
        EXPECT_EQ(no->width(), 163) << width;
        EXPECT_EQ(yes->mapTo(&dialog, QPoint(0, 0)).x(), middle - 168) << width;
        EXPECT_EQ(no->mapTo(&dialog, QPoint(0, 0)).x(), middle + 5) << width;
        EXPECT_EQ(yes->mapTo(&dialog, QPoint(0, 0)).y(), no->mapTo(&dialog, QPoint(0, 0)).y());
    }
    EXPECT_GE(dialog.minimumSizeHint().width(), 2 * (163 + 5)) << "the dialog never cuts the buttons";
}

TEST_F(QtQuestionDialogTest, AnswersYesOnlyForTheYesButton) {
    enum class TClose { ctYes, ctNo, ctReject };
    for (const auto& [how, expected] : std::vector<std::pair<TClose, TMessageResult>>{
             {TClose::ctYes, TMessageResult::mrYes}, {TClose::ctNo, TMessageResult::mrNo},
             {TClose::ctReject, TMessageResult::mrNo}}) {
        // Armed before the dialog opens, since ShowQuestionDialog does not return until it is
        // closed. The init-capture copies the value because C++17 lambdas cannot capture a
        // structured binding directly.
        QTimer::singleShot(50, [how = how] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            if (how == TClose::ctReject) {
                dialog->reject();  // Esc or the close box
                return;
            }
            dialog->findChild<QPushButton*>(how == TClose::ctYes ? "yes" : "no")->click();
        });
        EXPECT_EQ(ShowQuestionDialog(nullptr, Question()), expected) << static_cast<int>(how);
    }
}

}  // namespace
}  // namespace lorivan::platform::qt
