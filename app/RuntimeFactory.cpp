#include "app/RuntimeFactory.h"

#include <cstdlib>
#include <string>

#ifdef LORIVAN_HAVE_CDP
#include "app/EmbeddedWindows.h"
#include "platform/cdp/CdpRuntime.h"
#include "platform/cdp/QtFocusRelay.h"
#include "platform/cdp/X11Embedder.h"
#include "platform/linux/ChromiumPasswordStore.h"
#endif

namespace lorivan::app {

#ifdef LORIVAN_HAVE_CDP
namespace {
struct TFocusSupport {
    std::shared_ptr<platform::cdp::TX11Embedder> Embedder;
    platform::cdp::TQtFocusRelay Relay{Embedder};
    TEmbeddedWindowFinder Finder;
    TFocusSupport(std::shared_ptr<platform::cdp::TX11Embedder> embedder, std::string windowClass)
        : Embedder(std::move(embedder)), Finder(std::move(windowClass)) {}
};
}  // namespace
#endif

THostRuntime CreateHostRuntime() {
    THostRuntime host;
#ifdef LORIVAN_HAVE_CDP
    // Chromium over the DevTools protocol, its windows embedded in the host's X11 windows.
    auto embedder = std::make_shared<platform::cdp::TX11Embedder>();
    if (!embedder->IsOpen()) return host;
    platform::cdp::TCdpRuntimeOptions options;
    options.Headless = false;
    options.Embedder = embedder;
    // The demo against the substitute web mail server trusts its certificate and maps its
    // host name to 127.0.0.1; a normal start leaves both unset.
    if (const char* spki = std::getenv("LORIVAN_DEMO_TRUSTED_SPKI")) options.TrustedSpkiHash = spki;
    if (const char* rules = std::getenv("LORIVAN_DEMO_HOST_RULES")) options.HostResolverRules = rules;
    if (const char* log = std::getenv("LORIVAN_DEMO_CHROMIUM_LOG")) options.LogFile = log;
    // Cookies and session data are encrypted with a key from the desktop's keyring when
    // there is one; without it Chromium can only obscure them in the profile.
    options.PasswordStore = platform::linux_::ChromiumPasswordStore();
    auto support = std::make_shared<TFocusSupport>(embedder, options.WindowClass);
    host.Runtime = platform::cdp::CreateCdpRuntime(std::move(options));
    host.WatchFocus = [support = support.get()](platform::NativeWindow topLevel) {
        support->Relay.Watch(topLevel, [support, topLevel] { return support->Finder.Find(topLevel); });
    };
    host.Support = std::move(support);
#endif
    return host;
}

}  // namespace lorivan::app
