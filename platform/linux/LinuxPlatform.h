// The Linux implementations of the platform seams, owned together.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/KeyStore.h"

namespace lorivan::platform::linux_ {

struct TLinuxPlatformOptions {
    std::string RegistryFile;       // empty: the XDG config folder's "Lorivan/registry.json"
    TKeyStoreOptions KeyStore;      // where the data protection key lives
    THttpClientOptions Http;        // extra CA file and loopback host names (tests, demo)
};

// Owns one object of each Linux seam. The bundle's runtime and toolkit stay null; whoever
// provides those fills them in. Keep this object alive longer than every user of Platform().
class TLinuxPlatform {
public:
    explicit TLinuxPlatform(TLinuxPlatformOptions options = {});
    ~TLinuxPlatform();
    TLinuxPlatform(const TLinuxPlatform&) = delete;
    TLinuxPlatform& operator=(const TLinuxPlatform&) = delete;

    TPlatform& Platform() { return FPlatform; }

private:
    std::unique_ptr<IRegistry> FRegistry;
    std::unique_ptr<IDataProtection> FDataProtection;
    std::unique_ptr<ICrypto> FCrypto;
    std::unique_ptr<IHttpClient> FHttp;
    std::unique_ptr<IProcessLauncher> FProcesses;
    std::unique_ptr<ISystem> FSystem;
    TPlatform FPlatform;
};

std::unique_ptr<TLinuxPlatform> MakeLinuxPlatform(TLinuxPlatformOptions options = {});

}  // namespace lorivan::platform::linux_
