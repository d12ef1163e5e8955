// Modal message boxes with the Czech button captions.
#pragma once

#include <string>

#include "platform/Toolkit.h"

class QWidget;
class QMessageBox;

namespace lorivan::platform::qt {

// Builds the box without showing it (tests inspect it; ShowMessageBox runs it).
void PrepareMessageBox(QMessageBox& box, TMessageKind kind, const std::string& title,
                       const std::string& text, TMessageButtons buttons,
                       TMessageResult defaultButton);
TMessageResult ShowMessageBox(QWidget* parent, TMessageKind kind, const std::string& title,
                              const std::string& text, TMessageButtons buttons,
                              TMessageResult defaultButton);

}  // namespace lorivan::platform::qt
