/*
 * Listens to the native events Qt receives and passes focus offers for watched host windows on to
 * the browser window inside. Watch prepares the host window and stores a callback, which the
 * filter calls on each offer to learn the current child. FLock guards the map of callbacks.
 */
#include "platform/cdp/QtFocusRelay.h"

#include <QCoreApplication>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace lorivan::platform::cdp {

TQtFocusRelay::TQtFocusRelay(std::shared_ptr<TX11Embedder> embedder) : FEmbedder(std::move(embedder)) {
    // The application object must exist by now, or the filter is not installed.
    if (QCoreApplication::instance()) QCoreApplication::instance()->installNativeEventFilter(this);
}

TQtFocusRelay::~TQtFocusRelay() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TQtFocusRelay::Watch(NativeWindow topLevel, std::function<NativeWindow()> child) {
    FEmbedder->PrepareHostWindow(topLevel);
    std::lock_guard lock(FLock);
    FWatched[topLevel] = std::move(child);
}

void TQtFocusRelay::Forget(NativeWindow topLevel) {
    std::lock_guard lock(FLock);
    FWatched.erase(topLevel);
}

bool TQtFocusRelay::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client: 0xA1 & 0x7f gives 33, a client message.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
    if (client->format != 32) return false;
    std::function<NativeWindow()> child;
    {
        std::lock_guard lock(FLock);
        auto it = FWatched.find(client->window);
        if (it == FWatched.end()) return false;
        // Copied so that the callback runs without FLock and may itself call Watch or Forget.
        child = it->second;
    }
    // Atoms are looked up once through the embedder's own connection.
    if (!FProtocols) {
        // Atom numbers hold for the whole X server, so a short-lived connection is enough.
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        FProtocols = unsigned(XInternAtom(display, "WM_PROTOCOLS", False));
        FTakeFocus = unsigned(XInternAtom(display, "WM_TAKE_FOCUS", False));
        XCloseDisplay(display);
    }
    if (client->type != FProtocols || client->data.data32[0] != FTakeFocus) return false;
    NativeWindow target = child ? child() : 0;
    if (!target) return false;
    // The offer's own timestamp goes along, so the server can ignore an outdated request.
    FEmbedder->TakeFocus(target, client->data.data32[1]);
    return true;
}

}  // namespace lorivan::platform::cdp
