/*
 * Asks a two-button question with captions, button width and gap taken from the TQuestionDialog. A
 * click ends the dialog as Accepted or Rejected, and ShowQuestionDialog turns that into mrYes or
 * mrNo, so Esc and the close box count as No.
 */
#include "platform/qt/QtQuestionDialog.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace lorivan::platform::qt {

namespace {
constexpr int kMargin = 16;
constexpr int kIconSize = 32;

// Places the two buttons around the middle of the row whatever the dialog's width: a
// message box would spread or right-align them by its own rules.
class TButtonRow final : public QWidget {
public:
    // Takes over the buttons, which arrive without a parent. The gap applies on each side of the
    // middle: width 90 and gap 5 need at least 190 pixels. No layout manages the buttons, so the
    // row must state its own minimum width and height.
    TButtonRow(QPushButton* yes, QPushButton* no, int width, int gap, QWidget* parent)
        : QWidget(parent), FYes(yes), FNo(no), FWidth(width), FGap(gap) {
        FYes->setParent(this);
        FNo->setParent(this);
        FYes->setFixedWidth(FWidth);
        FNo->setFixedWidth(FWidth);
        setMinimumWidth(2 * (FWidth + FGap));
        setFixedHeight(FYes->sizeHint().height());
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        // The row spans the dialog's client width less its margins; the middle is the same.
        const int middle = width() / 2;
        // With width 90 and gap 5, a row of 300 has its middle at 150: Yes spans 55 to 145 and No
        // 155 to 245.
        FYes->move(middle - FWidth - FGap, 0);
        FNo->move(middle + FGap, 0);
    }

private:
    QPushButton* FYes;
    QPushButton* FNo;
    int FWidth, FGap;
};
}  // namespace

// Needs a dialog without a layout, as it installs its own; the widgets become the dialog's
// children and go with it.
void PrepareQuestionDialog(QDialog& dialog, const TQuestionDialog& question) {
    dialog.setWindowTitle(QString::fromStdString(question.Caption));
    dialog.setModal(true);
    auto* outer = new QVBoxLayout(&dialog);
    outer->setContentsMargins(kMargin, kMargin, kMargin, kMargin);

    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(&dialog);
    icon->setObjectName("icon");
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(kIconSize, kIconSize));
    icon->setAlignment(Qt::AlignTop);
    auto* text = new QLabel(QString::fromStdString(question.Text), &dialog);
    text->setObjectName("text");
    text->setTextFormat(Qt::PlainText);
    // Lines break only where the text breaks them, so the longest line sets the width.
    text->setWordWrap(false);
    top->addWidget(icon);
    top->addSpacing(kMargin / 2);
    top->addWidget(text, 1);
    outer->addLayout(top);
    outer->addSpacing(kMargin);

    auto* yes = new QPushButton(QString::fromStdString(question.YesCaption));
    auto* no = new QPushButton(QString::fromStdString(question.NoCaption));
    yes->setObjectName("yes");
    no->setObjectName("no");
    // Equal margins on both sides: the row's middle is the client area's middle.
    auto* row = new TButtonRow(yes, no, question.ButtonWidth, question.ButtonGap, &dialog);
    row->setObjectName("buttons");
    outer->addWidget(row);

    // Any default other than mrYes selects No. Auto-default is off on the other button, because
    // focus would otherwise make it the default.
    const bool yesDefault = question.DefaultButton == TMessageResult::mrYes;
    yes->setDefault(yesDefault);
    yes->setAutoDefault(yesDefault);
    no->setDefault(!yesDefault);
    no->setAutoDefault(!yesDefault);
    (yesDefault ? yes : no)->setFocus();
    QObject::connect(yes, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(QDialog::Accepted); });
    QObject::connect(no, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(QDialog::Rejected); });
}

TMessageResult ShowQuestionDialog(QWidget* parent, const TQuestionDialog& question) {
    QDialog dialog(parent);
    PrepareQuestionDialog(dialog, question);
    // Sizing comes before centring, which uses the dialog's size: an owner centred at 800,500 puts
    // a 400x200 dialog at 601,401, since its rectangle's centre is 199,99.
    dialog.adjustSize();
    if (parent) {
        const QRect owner = parent->frameGeometry();
        dialog.move(owner.center() - dialog.rect().center());
    }
    return dialog.exec() == QDialog::Accepted ? TMessageResult::mrYes : TMessageResult::mrNo;
}

}  // namespace lorivan::platform::qt
