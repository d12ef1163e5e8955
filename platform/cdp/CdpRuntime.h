// The browser runtime on Linux: Debian's Chromium driven over the DevTools protocol
// (--remote-debugging-pipe, flattened sessions, no debugging port).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Runtime.h"
#include "platform/cdp/WindowEmbedder.h"

namespace lorivan::platform::cdp {

struct TCdpRuntimeOptions {
    // The Chromium binary; empty: looked up on PATH (a launcher script is resolved).
    std::string ChromiumPath;
    // Headless runs need no display; headed browsers are embedded through `Embedder`.
    bool Headless = true;
    // X11 class of Chromium's windows, so that ours can be told from any other.
    std::string WindowClass = "LorivanChromium";
    // Needed for browsers created with a parent window (headed mode only).
    std::shared_ptr<IWindowEmbedder> Embedder;
    // Chromium's own output; empty: discarded.
    std::string LogFile;
    // For tests and the demo only, never set by the product: trust a certificate by the
    // base64 SHA-256 of its public key, and map host names (e.g. "MAP mail.test 127.0.0.1").
    std::string TrustedSpkiHash;
    std::string HostResolverRules;
    // Time allowed for Chromium to start and answer its first command.
    int StartTimeoutMs = 20000;
    // Where Chromium keeps the key of its cookies and session data ("gnome-libsecret": the
    // desktop's Secret Service; "basic": in the profile, only obscured). The program chooses
    // by what the desktop offers; tests keep "basic", which never asks a keyring.
    std::string PasswordStore = "basic";
};

std::unique_ptr<IBrowserRuntime> CreateCdpRuntime(TCdpRuntimeOptions options);

}  // namespace lorivan::platform::cdp

namespace lorivan::platform::cdp {

class TCdpCore;
// The protocol core behind a runtime made by CreateCdpRuntime (tests and benchmarks
// send raw commands through it); null for any other runtime.
std::shared_ptr<TCdpCore> CoreOf(IBrowserRuntime& runtime);

}  // namespace lorivan::platform::cdp
