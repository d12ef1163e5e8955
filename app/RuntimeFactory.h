// The browser runtime the host runs with, and the focus hand-over to its embedded windows.
#pragma once

#include <functional>
#include <memory>

#include "platform/Runtime.h"

namespace lorivan::app {

struct THostRuntime {
    // Null when this build has no runtime (the window then shows its status text only).
    std::unique_ptr<platform::IBrowserRuntime> Runtime;
    // Hands the keyboard focus that the window manager offers a top-level host window to
    // the browser window embedded in it. Empty without a runtime. Window thread.
    std::function<void(platform::NativeWindow topLevel)> WatchFocus;
    // Keeps what the two above rely on alive as long as this object.
    std::shared_ptr<void> Support;
};

// Needs the toolkit's application object to exist already.
THostRuntime CreateHostRuntime();

}  // namespace lorivan::app
