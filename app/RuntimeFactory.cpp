#include "app/RuntimeFactory.h"

#ifdef LORIVAN_HAVE_CDP
#include "platform/cdp/CdpRuntime.h"
#include "platform/cdp/X11Embedder.h"
#endif

namespace lorivan::app {

std::unique_ptr<platform::IBrowserRuntime> CreateHostRuntime() {
#ifdef LORIVAN_HAVE_CDP
    // Chromium over the DevTools protocol, its windows embedded in the host's X11 windows.
    auto embedder = std::make_shared<platform::cdp::TX11Embedder>();
    if (!embedder->IsOpen()) return nullptr;
    platform::cdp::TCdpRuntimeOptions options;
    options.Headless = false;
    options.Embedder = std::move(embedder);
    return platform::cdp::CreateCdpRuntime(std::move(options));
#else
    return nullptr;
#endif
}

}  // namespace lorivan::app
