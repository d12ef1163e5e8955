// The dialog seam on Qt Widgets: a QDialog whose controls sit at their designed places (in
// logical pixels, which Qt scales for the screen), follow their anchors when the dialog is
// resized, and whose closing asks the dialog's close query first.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

#include "platform/Dialogs.h"

namespace lorivan::platform::qt {

class TQtDialogHost final : public IDialogHost {
public:
    // `title`: the caption of the dialogs' message boxes; `owner` may be null.
    TQtDialogHost(QWidget* owner, std::shared_ptr<const std::string> title);
    std::unique_ptr<IDialogWindow> CreateDialog(const TDialogDesign& design) override;

private:
    QPointer<QWidget> FOwner;
    std::shared_ptr<const std::string> FTitle;
};

// The QDialog of an open IDialogWindow, for tests that find its widgets by their names.
QWidget* DialogWidget(IDialogWindow& window);

}  // namespace lorivan::platform::qt
