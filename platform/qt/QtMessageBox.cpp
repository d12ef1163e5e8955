/*
 * Builds and runs modal message boxes with custom buttons. Each button carries its TMessageResult
 * as a dynamic property, which is read back from the clicked button, so the answer depends on
 * neither captions nor exec()'s return value.
 */
#include "platform/qt/QtMessageBox.h"

#include <QMessageBox>
#include <QPushButton>

namespace lorivan::platform::qt {

namespace {
QMessageBox::Icon IconOf(TMessageKind kind) {
    switch (kind) {
        case TMessageKind::mkWarning: return QMessageBox::Warning;
        case TMessageKind::mkError: return QMessageBox::Critical;
        case TMessageKind::mkConfirmation: return QMessageBox::Question;
        case TMessageKind::mkInformation: return QMessageBox::Information;
    }
    // Reached only by a value outside the four kinds.
    return QMessageBox::NoIcon;
}

// Writer and reader must use the same key: a missing property would read as 0.
const char* kResultProperty = "lorivanResult";
}  // namespace

// Expects a fresh box, since buttons are added without removing earlier ones.
void PrepareMessageBox(QMessageBox& box, TMessageKind kind, const std::string& title,
                       const std::string& text, TMessageButtons buttons,
                       TMessageResult defaultButton) {
    box.setIcon(IconOf(kind));
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    // Keeps markup literal: "<b>" in the text appears as typed.
    box.setTextFormat(Qt::PlainText);
    if (buttons == TMessageButtons::mbOk) {
        QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        ok->setProperty(kResultProperty, static_cast<int>(TMessageResult::mrOk));
        // Enter and Esc both answer OK here; `defaultButton` plays no part.
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        return;
    }
    QPushButton* yes = box.addButton(QStringLiteral("Ano"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Ne"), QMessageBox::NoRole);
    yes->setProperty(kResultProperty, static_cast<int>(TMessageResult::mrYes));
    no->setProperty(kResultProperty, static_cast<int>(TMessageResult::mrNo));
    // Anything but mrYes, even mrOk, makes No the default.
    box.setDefaultButton(defaultButton == TMessageResult::mrYes ? yes : no);
    box.setEscapeButton(no);  // Esc or the close box answers No
}

TMessageResult ShowMessageBox(QWidget* parent, TMessageKind kind, const std::string& title,
                              const std::string& text, TMessageButtons buttons,
                              TMessageResult defaultButton) {
    QMessageBox box(parent);
    PrepareMessageBox(box, kind, title, text, buttons, defaultButton);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    // With no clicked button, the answer matches the escape button's.
    if (!clicked) return buttons == TMessageButtons::mbOk ? TMessageResult::mrOk : TMessageResult::mrNo;
    return static_cast<TMessageResult>(clicked->property(kResultProperty).toInt());
}

}  // namespace lorivan::platform::qt
