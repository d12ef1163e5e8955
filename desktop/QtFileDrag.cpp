#include "desktop/QtFileDrag.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QUrl>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>

namespace lorivan::desktop {

namespace {

// A connection of its own: the pointer is read from threads other than the toolkit's.
struct TPointerDisplay {
    std::mutex Lock;
    Display* Connection = nullptr;
    TPointerDisplay() { Connection = XOpenDisplay(nullptr); }
    ~TPointerDisplay() {
        if (Connection) XCloseDisplay(Connection);
    }
};

TPointerDisplay& PointerDisplay() {
    static TPointerDisplay display;
    return display;
}

}  // namespace

void QtStartFileDrag(const std::vector<std::string>& paths, const std::function<void(bool)>& done) {
    if (!qApp || paths.empty()) {
        if (done) done(false);
        return;
    }
    QList<QUrl> urls;
    for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    auto* data = new QMimeData;
    data->setUrls(urls);
    // The drag owns its data; the application object is its source, since the press that
    // began it went to the browser's window, not to one of ours.
    QDrag drag(qApp);
    drag.setMimeData(data);
    drag.exec(Qt::CopyAction, Qt::CopyAction);
    if (done) done(true);
}

bool X11LeftButtonDown() {
    auto& display = PointerDisplay();
    std::lock_guard lock(display.Lock);
    if (!display.Connection) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display.Connection, DefaultRootWindow(display.Connection), &root, &child, &rootX, &rootY, &x,
                       &y, &mask))
        return false;
    return (mask & Button1Mask) != 0;
}

bool X11EscapeDown() {
    auto& display = PointerDisplay();
    std::lock_guard lock(display.Lock);
    if (!display.Connection) return false;
    char keys[32] = {};
    XQueryKeymap(display.Connection, keys);
    const KeyCode escape = XKeysymToKeycode(display.Connection, XK_Escape);
    return escape != 0 && (keys[escape / 8] & (1 << (escape % 8))) != 0;
}

}  // namespace lorivan::desktop
