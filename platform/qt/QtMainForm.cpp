/*
 * Presents the main form as a thin shell over one TQtWindow, with strings converted between
 * std::string and QString on the way. Display changes travel the other way, from Qt's screen
 * signals to the IFormEvents given to the constructor. Posted messages go through a shared, locked
 * target that holds the window pointer until the destructor clears it. The application title is
 * shared too: it captions message boxes that bring no caption of their own and is handed to the
 * dialog host.
 */
#include "platform/qt/QtMainForm.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

#include "platform/qt/QtControls.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtMessageBox.h"
#include "platform/qt/QtQuestionDialog.h"
#include "platform/qt/QtSyncBar.h"
#include "platform/qt/QtWindow.h"

namespace lorivan::platform::qt {

// `events` is kept by reference in the screen connections, so it must outlive the window. The post
// target gets its window pointer last, once the window exists.
TQtMainForm::TQtMainForm(IFormEvents& events, int clientWidth, int clientHeight, int minWidth,
                         int minHeight, const std::string& caption,
                         std::shared_ptr<const std::string> applicationTitle)
    : FWindow(std::make_unique<TQtWindow>(events, clientWidth, clientHeight, minWidth, minHeight)),
      FTarget(std::make_shared<TPostTarget>()),
      FApplicationTitle(std::move(applicationTitle)) {
    FWindow->setWindowTitle(QString::fromStdString(caption));
    WatchDisplays(events);
    std::lock_guard lock(FTarget->Lock);
    FTarget->Window = FWindow.get();
}

void TQtMainForm::WatchDisplays(IFormEvents& events) {
    // Monitors coming and going, the primary changing and work areas changing (a panel
    // moved) all ask the window to fit itself again; the window is the connections' context,
    // so none of them outlives it.
    auto changed = [&events] { events.OnDisplayChange(); };
    // Copied into the screenAdded connection below. It holds `this`, which stays usable because
    // that connection ends with FWindow, and the form owns FWindow.
    auto watch = [this, changed](QScreen* screen) {
        QObject::connect(screen, &QScreen::availableGeometryChanged, FWindow.get(), changed);
    };
    // screenAdded reports only later arrivals, so the screens already present are hooked up here.
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    QObject::connect(qApp, &QGuiApplication::screenAdded, FWindow.get(), [watch, changed](QScreen* screen) {
        watch(screen);
        changed();
    });
    // These signals carry a QScreen that `changed` doesn't take; Qt lets a slot accept fewer
    // arguments than the signal sends.
    QObject::connect(qApp, &QGuiApplication::screenRemoved, FWindow.get(), changed);
    QObject::connect(qApp, &QGuiApplication::primaryScreenChanged, FWindow.get(), changed);
}

bool TQtMainForm::Minimized() const { return FWindow->isMinimized(); }

std::vector<TMonitor> TQtMainForm::Monitors() const {
    std::vector<TMonitor> monitors;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        // The work area is the full area less panels and docks: a 1920x1080 screen with a 40-pixel
        // bottom panel gives 0,0,1920,1080 and 0,0,1920,1040.
        const QRect all = screen->geometry(), work = screen->availableGeometry();
        monitors.push_back({{all.x(), all.y(), all.width(), all.height()},
                            {work.x(), work.y(), work.width(), work.height()},
                            screen == primary});
    }
    return monitors;
}

TQtMainForm::~TQtMainForm() {
    {
        // Members are destroyed after this body, so the window is still alive while the pointer is
        // cleared. A post already holding the lock finishes first; the next holder finds null and
        // posts nothing.
        std::lock_guard lock(FTarget->Lock);
        FTarget->Window = nullptr;
    }
    // Messages still queued for the window are discarded with it by Qt.
}

void TQtMainForm::SetCaption(const std::string& caption) {
    FWindow->setWindowTitle(QString::fromStdString(caption));
}

std::string TQtMainForm::Caption() const { return FWindow->windowTitle().toStdString(); }

// Rounds to the nearest whole value, so 143.9 gives 144 where a plain cast would give 143. Without
// a screen the answer is 96.
int TQtMainForm::Dpi() const {
    const QScreen* screen = FWindow->screen();
    return screen ? static_cast<int>(std::lround(screen->logicalDotsPerInch())) : 96;
}

// winId() makes Qt create the native window if there is none yet, so asking for the handle can
// have that side effect.
NativeWindow TQtMainForm::Handle() { return static_cast<NativeWindow>(FWindow->winId()); }

// The lock is held across the check and the post, so the destructor can't clear the pointer
// between them. Qt's event queue takes ownership of the event and delivers it later from the
// window's thread; with no window the message is dropped without notice.
void TQtMainForm::PostMessage(uint32_t message, intptr_t wParam, intptr_t lParam) {
    std::lock_guard lock(FTarget->Lock);
    if (FTarget->Window)
        QCoreApplication::postEvent(FTarget->Window,
                                    new TPostedMessageEvent(message, wParam, lParam));
}

std::unique_ptr<IWindowTimer> TQtMainForm::CreateTimer(int intervalMs, bool enabled,
                                                       std::function<void()> onTimer) {
    return std::make_unique<TQtTimer>(FWindow.get(), intervalMs, enabled, std::move(onTimer));
}

void TQtMainForm::SetStatusText(const std::string& text) {
    FWindow->Status()->setText(QString::fromStdString(text));
}

std::string TQtMainForm::StatusText() const { return FWindow->Status()->text().toStdString(); }

void TQtMainForm::SetStatusVisible(bool visible) {
    FWindow->Status()->setVisible(visible);
    // Siblings created after the label stack above it, so it is brought to the front each time it
    // is shown.
    if (visible) FWindow->Status()->raise();
}

// isHidden() reflects the label's own setting, while isVisible() would also be false whenever the
// form itself is hidden.
bool TQtMainForm::StatusVisible() const { return !FWindow->Status()->isHidden(); }

std::unique_ptr<ISyncBar> TQtMainForm::CreateSyncBar() {
    return std::make_unique<TQtSyncBar>(FWindow->ClientArea());
}

std::unique_ptr<IBrowserHost> TQtMainForm::CreateBrowserHost(bool clientAligned,
                                                             const TRect& bounds, bool visible) {
    return std::make_unique<TQtBrowserHost>(FWindow->ClientArea(), clientAligned, bounds, visible);
}

TMessageResult TQtMainForm::MessageBox(TMessageKind kind, const std::string& text,
                                       TMessageButtons buttons, TMessageResult defaultButton,
                                       const std::string& caption) {
    // The title is read at each call, and only for an empty caption; the shared pointer must not
    // be null then.
    return ShowMessageBox(FWindow.get(), kind, caption.empty() ? *FApplicationTitle : caption, text,
                          buttons, defaultButton);
}

TMessageResult TQtMainForm::AskQuestion(const TQuestionDialog& question) {
    return ShowQuestionDialog(FWindow.get(), question);
}

// Suggests the name inside the home folder, so "a.pdf" becomes "/home/user/a.pdf" where that is
// the home. Cancelling gives an empty string.
std::string TQtMainForm::ChooseSaveFile(const std::string& name) {
    const QString suggested = QDir::home().filePath(QString::fromStdString(name));
    return QFileDialog::getSaveFileName(FWindow.get(), QString::fromUtf8("Uložit přílohu"), suggested)
        .toStdString();
}

std::string TQtMainForm::ChooseSaveFolder() {
    return QFileDialog::getExistingDirectory(FWindow.get(), QString::fromUtf8("Uložit přílohy do složky"),
                                             QDir::homePath())
        .toStdString();
}

TRect TQtMainForm::Bounds() const {
    // While maximized, the bounds the window returns to (what a saved placement keeps).
    const QRect r = FWindow->isMaximized() && FWindow->normalGeometry().isValid()
                        ? FWindow->normalGeometry()
                        : FWindow->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

// Both setGeometry() and the rectangles Bounds() reads exclude the window frame, so saving and
// restoring doesn't shift the form by its title bar.
void TQtMainForm::SetBounds(const TRect& bounds) {
    FWindow->setGeometry(bounds.X, bounds.Y, bounds.Width, bounds.Height);
}

bool TQtMainForm::Maximized() const { return FWindow->isMaximized(); }

// Changes the maximized bit alone: a window both minimized and maximized stays minimized when
// `maximized` is false.
void TQtMainForm::SetMaximized(bool maximized) {
    const auto state = FWindow->windowState();
    FWindow->setWindowState(maximized ? (state | Qt::WindowMaximized) : (state & ~Qt::WindowMaximized));
}

// show() does nothing for a window already visible behind others, hence the raise and the
// activation.
void TQtMainForm::Show() {
    FWindow->show();
    FWindow->raise();
    FWindow->activateWindow();
}

void TQtMainForm::Hide() { FWindow->hide(); }

bool TQtMainForm::Visible() const { return FWindow->isVisible(); }

// Sends a close event, which a Qt window may ignore, so the form can still be open afterwards.
void TQtMainForm::Close() { FWindow->close(); }

// The form keeps ownership of the host. FDialogs is declared after FWindow, so it is destroyed
// before the window it was given.
IDialogHost* TQtMainForm::Dialogs() {
    if (!FDialogs) FDialogs = std::make_unique<TQtDialogHost>(FWindow.get(), FApplicationTitle);
    return FDialogs.get();
}

}  // namespace lorivan::platform::qt
