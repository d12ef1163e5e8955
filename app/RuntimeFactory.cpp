#include "app/RuntimeFactory.h"

namespace lorivan::app {

std::unique_ptr<platform::IBrowserRuntime> CreateHostRuntime() {
    // Chromium over the DevTools protocol plugs in here once its library is in the build.
    return nullptr;
}

}  // namespace lorivan::app
