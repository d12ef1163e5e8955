// A modal question with its own caption and two captioned buttons of a fixed width.
#pragma once

#include "platform/Toolkit.h"

class QDialog;
class QWidget;

namespace lorivan::platform::qt {

// Builds the dialog's controls without showing it (tests inspect them).
void PrepareQuestionDialog(QDialog& dialog, const TQuestionDialog& question);
// Runs it modally, centred on `parent`; mrYes or mrNo (Esc and the close box answer No).
TMessageResult ShowQuestionDialog(QWidget* parent, const TQuestionDialog& question);

}  // namespace lorivan::platform::qt
