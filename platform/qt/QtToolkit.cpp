#include "platform/qt/QtToolkit.h"

#include <QApplication>

#include "platform/qt/QtMainForm.h"

namespace lorivan::platform::qt {

TQtToolkit::TQtToolkit(int& argc, char** argv)
    : FApplication(std::make_unique<QApplication>(argc, argv)),
      FTitle(std::make_shared<std::string>("Lorivan CEF")) {
    // The main form ends the loop itself when its close is granted; a hidden main window
    // with a closing message box must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Lorivan"));
}

TQtToolkit::~TQtToolkit() = default;

std::unique_ptr<IMainForm> TQtToolkit::CreateMainForm(IFormEvents& events, int clientWidth,
                                                      int clientHeight, int minWidth,
                                                      int minHeight, const std::string& caption) {
    return std::make_unique<TQtMainForm>(events, clientWidth, clientHeight, minWidth, minHeight,
                                         caption, FTitle);
}

int TQtToolkit::Run() { return QApplication::exec(); }

void TQtToolkit::SetApplicationTitle(const std::string& title) { *FTitle = title; }

void TQtToolkit::QueueToMain(std::function<void()> work) {
    // The application object lives on the main thread, so a queued call runs there, after
    // the events already waiting.
    QMetaObject::invokeMethod(FApplication.get(), std::move(work), Qt::QueuedConnection);
}

}  // namespace lorivan::platform::qt
