// Embeds Chromium's top-level X11 windows in host windows (Xlib only).
#pragma once

#include <mutex>

#include "platform/cdp/WindowEmbedder.h"

typedef struct _XDisplay Display;

namespace lorivan::platform::cdp {

class TX11Embedder : public IWindowEmbedder {
public:
    // `display` empty: $DISPLAY.
    explicit TX11Embedder(const std::string& display = {});
    ~TX11Embedder() override;
    bool IsOpen() const { return FDisplay != nullptr; }

    NativeWindow FindBrowserWindow(pid_t pid, const std::string& windowClass,
                                   const std::string& titleMark, const std::set<NativeWindow>& known,
                                   int timeoutMs) override;
    bool Embed(NativeWindow child, NativeWindow parent, const TRect& bounds) override;
    void Resize(NativeWindow child, const TRect& bounds) override;
    void Focus(NativeWindow child) override;
    void SetTitle(NativeWindow window, const std::string& title) override;
    void Release(NativeWindow child) override;

    // Prepares a host top-level window for the globally active focus model: it asks
    // for WM_TAKE_FOCUS and takes no input itself, so that the window manager's focus
    // offer can be handed to the embedded browser (see TakeFocus).
    void PrepareHostWindow(NativeWindow topLevel);
    // Gives the keyboard focus to `child`; call it when the host gets WM_TAKE_FOCUS.
    void TakeFocus(NativeWindow child, unsigned long time);

private:
    NativeWindow Search(unsigned long window, pid_t pid, const std::string& windowClass,
                        const std::string& titleMark, const std::set<NativeWindow>& known,
                        int depth);
    std::mutex FLock;
    Display* FDisplay = nullptr;
    unsigned long FPidAtom = 0, FTypeAtom = 0, FNameAtom = 0, FUtf8Atom = 0;
};

}  // namespace lorivan::platform::cdp
