// Hands the window manager's focus offer (WM_TAKE_FOCUS) for a Qt host window to the
// browser window embedded in it, so that keys and drop-downs reach the page.
#pragma once

#include <QAbstractNativeEventFilter>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/cdp/X11Embedder.h"

namespace lorivan::platform::cdp {

class TQtFocusRelay : public QAbstractNativeEventFilter {
public:
    explicit TQtFocusRelay(std::shared_ptr<TX11Embedder> embedder);
    ~TQtFocusRelay() override;
    // `topLevel`: the Qt top-level window; `child()` gives the embedded browser window
    // of the moment (0: none).
    void Watch(NativeWindow topLevel, std::function<NativeWindow()> child);
    void Forget(NativeWindow topLevel);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::shared_ptr<TX11Embedder> FEmbedder;
    std::mutex FLock;
    std::map<NativeWindow, std::function<NativeWindow()>> FWatched;
    unsigned int FProtocols = 0;
    unsigned int FTakeFocus = 0;
};

}  // namespace lorivan::platform::cdp
