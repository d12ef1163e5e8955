/*
 * Builds the Linux seam objects and publishes them as raw pointers in one FPlatform bundle. The
 * unique_ptr members keep ownership, so the bundle's pointers are valid only while this object
 * lives.
 */
#include "platform/linux/LinuxPlatform.h"

#include "platform/linux/FileRegistry.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/OpenSslCrypto.h"
#include "platform/linux/PipeProcess.h"
#include "platform/linux/SealedDataProtection.h"

namespace lorivan::platform::linux_ {

TLinuxPlatform::TLinuxPlatform(TLinuxPlatformOptions options)
    : FRegistry(std::make_unique<TFileRegistry>(options.RegistryFile)),
      FDataProtection(std::make_unique<TSealedDataProtection>(
          std::make_shared<TChosenKeyStore>(options.KeyStore))),
      FCrypto(std::make_unique<TOpenSslCrypto>()),
      FHttp(std::make_unique<TCurlHttpClient>(options.Http)),
      FProcesses(std::make_unique<TPosixProcessLauncher>()),
      FSystem(std::make_unique<TLinuxSystem>()) {
    // The seams are set once in the initialiser list and not replaced afterwards, so these
    // pointers need no later refresh. Code that swaps a seam must update its pointer here too.
    FPlatform.Registry = FRegistry.get();
    FPlatform.DataProtection = FDataProtection.get();
    FPlatform.Crypto = FCrypto.get();
    FPlatform.Http = FHttp.get();
    FPlatform.Processes = FProcesses.get();
    FPlatform.System = FSystem.get();
}

TLinuxPlatform::~TLinuxPlatform() = default;

std::unique_ptr<TLinuxPlatform> MakeLinuxPlatform(TLinuxPlatformOptions options) {
    return std::make_unique<TLinuxPlatform>(std::move(options));
}

}  // namespace lorivan::platform::linux_
