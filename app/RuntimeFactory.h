// The browser runtime the host runs with.
#pragma once

#include <memory>

#include "platform/Runtime.h"

namespace lorivan::app {

// The runtime for the main window; null when this build has none (the window then shows
// its status text only).
std::unique_ptr<platform::IBrowserRuntime> CreateHostRuntime();

}  // namespace lorivan::app
