// The toolkit's side of a message window: a top-level window with a taskbar entry that
// hosts one pop-up browser as its only child. The document (MessageWindows.h) decides what
// goes in; the toolkit's implementation (QtMessageWindow.h) keeps the window's logical size
// across screens, its minimum and its place in the work area.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Runtime.h"
#include "platform/Types.h"

namespace lorivan::desktop {

// One host window. Every member may be called from any thread: the window's own work is
// queued to the toolkit's thread. Destroying it closes the window; a browser window still
// embedded in it is let go first, so that it never dies with its host.
class IMessageHostWindow {
public:
    virtual ~IMessageHostWindow() = default;
    // The native window the browser is created in (fixed for the window's life).
    virtual platform::NativeWindow Handle() const = 0;
    // The client area in device pixels, as the browser's window must cover it.
    virtual platform::TRect ClientRect() const = 0;
    // Shows the window in its normal state and brings it forward.
    virtual void Show() = 0;
    // Restores it when minimised and brings it forward.
    virtual void Activate() = 0;
    virtual void SetTitle(const std::string& title) = 0;
};

// What a new host window is made from.
struct TMessageHostPlan {
    platform::TPopupFeatures Features;  // the page's requested size and position (logical)
    int Offset = 0;                     // cascade offset in logical pixels
    std::string Title;
    // Toolkit thread: the user asked to close the window (the browser is asked to close; the
    // window goes when its document does).
    std::function<void()> OnCloseRequest;
    // Toolkit thread: the client area changed (device pixels); the browser's window follows.
    std::function<void(const platform::TRect&)> OnClientResized;
};

// Makes host windows; null when no window can be made (the pop-up then opens as the
// runtime's own window). Called on the runtime's UI thread.
using TMessageHostFactory = std::function<std::unique_ptr<IMessageHostWindow>(const TMessageHostPlan&)>;

}  // namespace lorivan::desktop
