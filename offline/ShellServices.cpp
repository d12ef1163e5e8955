/*
 * Builds the hub's shell services around borrowed pointers, so crypto, http and the built-in
 * resources must outlive the returned object.
 */
#include "offline/ShellServices.h"

#include "offline/BuiltinResources.h"

namespace lorivan::offline {

std::unique_ptr<IShellServices> CreateShellServices(IHubAccess& hub, platform::ICrypto& crypto,
                                                    platform::IHttpClient& http) {
    return std::make_unique<TShellServices>(hub, TBundleContext{&crypto, &http, &BuiltinResources()});
}

}  // namespace lorivan::offline
