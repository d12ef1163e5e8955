#include "desktop/QtFileDrag.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

namespace lorivan::desktop {

namespace {

constexpr int kKeepDragMs = 60000;

}  // namespace

void QtStartFileDrag(const std::vector<std::string>& paths, const std::function<void(bool)>& done) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!display || paths.empty() || !XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        if (done) done(false);
        return;
    }
    // The press that began the drag went to the browser's window, which holds the pointer
    // until the button comes up: no other window can take it. So the press moves to a
    // small window of ours under the pointer (a release and a press the server itself
    // makes), and the drag runs from there; the user's own release then drops the files.
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    auto proxy = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint |
                                                        Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint);
    proxy->setAttribute(Qt::WA_ShowWithoutActivating);
    const qreal ratio = proxy->devicePixelRatioF() > 0 ? proxy->devicePixelRatioF() : 1;
    proxy->setGeometry(int(rootX / ratio) - 4, int(rootY / ratio) - 4, 8, 8);
    proxy->show();
    XSync(display, False);
    for (int i = 0; i < 20 && !proxy->isVisible(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    XSync(display, False);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    // The browser lets the pointer go once it has seen the release.
    const Window proxyWindow = Window(proxy->winId());
    for (int i = 0; i < 100; ++i) {
        if (XGrabPointer(display, proxyWindow, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                         GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess) {
            XUngrabPointer(display, CurrentTime);
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        XSync(display, False);
    }
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    for (int i = 0; i < 20 && !(QGuiApplication::mouseButtons() & Qt::LeftButton); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QList<QUrl> urls;
    for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    auto* data = new QMimeData;
    data->setUrls(urls);
    // A child of the proxy, so it goes with it (and owns its data).
    auto* drag = new QDrag(proxy.get());
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
    // The drop target reads the data after the drop: the drag and its data stay a while.
    QWidget* kept = proxy.release();
    kept->hide();
    QTimer::singleShot(kKeepDragMs, kept, [kept] { kept->deleteLater(); });
    if (done) done(true);
}

TX11Pointer::TX11Pointer() : FConnection(XOpenDisplay(nullptr)) {}

TX11Pointer::~TX11Pointer() {
    if (FConnection) XCloseDisplay(FConnection);
}

bool TX11Pointer::LeftButtonDown() {
    std::lock_guard lock(FLock);
    if (!FConnection) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(FConnection, DefaultRootWindow(FConnection), &root, &child, &rootX, &rootY, &x, &y, &mask))
        return false;
    return (mask & Button1Mask) != 0;
}

bool TX11Pointer::EscapeDown() {
    std::lock_guard lock(FLock);
    if (!FConnection) return false;
    char keys[32] = {};
    XQueryKeymap(FConnection, keys);
    const KeyCode escape = XKeysymToKeycode(FConnection, XK_Escape);
    return escape != 0 && (keys[escape / 8] & (1 << (escape % 8))) != 0;
}

}  // namespace lorivan::desktop
