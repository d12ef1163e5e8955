// The update dialog's window on Qt Widgets: a fixed 370 x 146 client area with the two
// labels, the status line, a thin progress bar and the two buttons at their set places.
#pragma once

#include <memory>

#include "platform/UpdateDialogView.h"

class QDialog;
class QWidget;

namespace lorivan::platform::qt {

// A dialog owned by `owner` (may be null), centred on it. Its controls carry object names
// (installed, online, status, progress, install, cancel) for tests.
std::unique_ptr<IUpdateDialogView> CreateUpdateDialog(QWidget* owner);
// The dialog widget behind a view made by CreateUpdateDialog (tests take pictures of it).
QDialog* UpdateDialogWidget(IUpdateDialogView& view);

}  // namespace lorivan::platform::qt
