// How a headed browser's top-level window becomes a child of the host's window.
// The protocol runtime only knows this interface; X11Embedder implements it.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>

#include "platform/Types.h"

namespace lorivan::platform::cdp {

class IWindowEmbedder {
public:
    virtual ~IWindowEmbedder() = default;
    // Finds a browser window of process `pid` with class `windowClass` that is not in
    // `known` and, when `titleMark` is not empty, whose title contains it; waits up to
    // `timeoutMs`. 0 when none appears.
    virtual NativeWindow FindBrowserWindow(pid_t pid, const std::string& windowClass,
                                           const std::string& titleMark,
                                           const std::set<NativeWindow>& known, int timeoutMs) = 0;
    // Makes `child` a child of `parent` at `bounds` (parent coordinates) and shows it.
    virtual bool Embed(NativeWindow child, NativeWindow parent, const TRect& bounds) = 0;
    virtual void Resize(NativeWindow child, const TRect& bounds) = 0;
    virtual void Focus(NativeWindow child) = 0;
    virtual void SetTitle(NativeWindow window, const std::string& title) = 0;
    // The child leaves the parent (before the host window is destroyed).
    virtual void Release(NativeWindow child) = 0;
};

}  // namespace lorivan::platform::cdp
