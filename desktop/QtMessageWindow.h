// Message windows as Qt top-level windows (X11): each one hosts one pop-up browser's
// window, the way the main window hosts its browser.
#pragma once

#include <functional>

#include "desktop/MessageHost.h"

namespace lorivan::desktop {

struct TQtMessageHostOptions {
    // Toolkit thread: the main window's bounds; a new window opens on the screen under
    // their centre (empty: the primary screen).
    std::function<platform::TRect()> MainBounds;
    // Toolkit thread: a new host window exists (the keyboard focus hand-over watches it).
    std::function<void(platform::NativeWindow topLevel)> OnCreated;
};

// Host windows are made on the toolkit's thread; a caller on another thread waits for
// the window at most a few seconds, and gets none after that.
TMessageHostFactory QtMessageHosts(TQtMessageHostOptions options);

}  // namespace lorivan::desktop
