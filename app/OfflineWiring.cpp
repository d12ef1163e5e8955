/*
 * Adapts the offline hub to the interface the main window calls, and supplies the two hooks that
 * bring it into the program. WireOfflineHub stores a factory; when it runs, it builds an adapter
 * whose constructor translates the platform into the hub's own set of seams and attaches the shell
 * services. Requests, responses, messages and maintenance calls then pass straight to the hub,
 * while setting an account also tells the browser runtime which addresses to observe and
 * intercept. The channel installer works apart from the adapter and needs only the registry.
 */
#include "app/OfflineWiring.h"

#include <vector>

#include "offline/OfflineChannel.h"
#include "offline/RequestObserver.h"
#include "offline/ShellResources.h"
#include "offline/ShellServices.h"

namespace lorivan::app {

namespace {
// The seams are copied as the platform holds them, nulls included. Without a toolkit QueueToMain
// is not set.
offline::THubPlatform HubPlatform(const platform::TPlatform& platform, std::string store) {
    offline::THubPlatform hub;
    hub.Runtime = platform.Runtime;
    hub.System = platform.System;
    hub.Crypto = platform.Crypto;
    hub.DataProtection = platform.DataProtection;
    hub.Processes = platform.Processes;
    hub.StoreExecutable = std::move(store);
    // Maintenance answers are stored on the window thread, where the dialogs read them.
    if (platform.Toolkit)
        hub.QueueToMain = [toolkit = platform.Toolkit](std::function<void()> work) {
            // The lambda keeps the toolkit pointer, not the platform struct, so it stays usable
            // after HubPlatform returns for as long as the toolkit lives.
            toolkit->QueueToMain(std::move(work));
        };
    return hub;
}
}  // namespace

TMailerOfflineHub::TMailerOfflineHub(const platform::TPlatform& platform,
                                     main::TMailerActionHandler action,
                                     std::string storeExecutable)
    : FHub(HubPlatform(platform, std::move(storeExecutable)), std::move(action)),
      FRuntime(platform.Runtime) {
    // The services are created from FHub, so this waits for the constructor body, when the hub has
    // been built. Both seams are dereferenced here; if either is null, the hub gets no shell
    // services.
    if (platform.Crypto && platform.Http)
        FHub.AttachShell(offline::CreateShellServices(FHub, *platform.Crypto, *platform.Http));
}

// Without a runtime the hub still gets the account, and only the URL patterns are left out.
void TMailerOfflineHub::SetAccount(const settings::TStartupSettings& settings) {
    FHub.SetAccount(settings);
    // The hub serves only the bundle files of the account origin, so only they pause;
    // the origin's other requests are watched from the network events and never wait
    // for the host. Navigations still reach OnBeforeBrowse.
    if (!FRuntime) return;
    // Read after FHub.SetAccount, so that both pattern lists follow the account just set.
    const std::string origin = FHub.Origin();
    FRuntime->SetObservedUrlPatterns(offline::ObservedUrlPatterns(origin));
    FRuntime->SetInterceptedUrlPatterns(offline::ServedUrlPatterns(origin));
}

// The adapter keeps no request state of its own: from here on the overrides pass their arguments
// to the hub unchanged and return its answer as it is.
std::optional<platform::TResourceResponse> TMailerOfflineHub::Resource(
    const platform::BrowserPtr& browser, const platform::FramePtr& frame,
    const platform::TResourceRequest& request) {
    return FHub.Resource(browser, frame, request);
}

std::shared_ptr<platform::IResponseFilter> TMailerOfflineHub::Response(
    const platform::BrowserPtr& browser, const platform::FramePtr& frame,
    const platform::TResourceRequest& request, const platform::TResponseInfo& response) {
    return FHub.Response(browser, frame, request, response);
}

void TMailerOfflineHub::CompleteRequest(const platform::BrowserPtr& browser,
                                        const platform::FramePtr& frame,
                                        const platform::TResourceRequest& request,
                                        const platform::TResponseInfo& response,
                                        platform::TUrlRequestStatus status,
                                        int64_t receivedBytes) {
    FHub.CompleteRequest(browser, frame, request, response, status, receivedBytes);
}

bool TMailerOfflineHub::Receive(const platform::BrowserPtr& browser,
                                const platform::FramePtr& frame,
                                const platform::TProcessMessage& message,
                                const std::string& key) {
    return FHub.Receive(browser, frame, message, key);
}

void TMailerOfflineHub::Forget(platform::BrowserId id) { FHub.Forget(id); }
std::string TMailerOfflineHub::DataFolder() { return FHub.DataFolder(); }
std::string TMailerOfflineHub::DefaultDataFolder() { return FHub.DefaultDataFolder(); }
bool TMailerOfflineHub::Available() { return FHub.Available(); }
void TMailerOfflineHub::CheckShell() { FHub.CheckShell(); }
std::string TMailerOfflineHub::ShellInfo(platform::BrowserId id) { return FHub.ShellInfo(id); }
offline::TMaintenanceReader TMailerOfflineHub::RequestMaintenance(const std::string& command) {
    return FHub.RequestMaintenance(command);
}

// The factory holds its own copy of the platform struct, taken at this call, so Toolkit and
// Runtime must be set beforehand; a later change to the caller's struct does not reach the hub.
void WireOfflineHub(const platform::TPlatform& platform, main::TMailerPlugins& plugins,
                    std::string storeExecutable) {
    plugins.CreateOffline = [platform, store = std::move(storeExecutable)](
                                main::TMailerActionHandler action)
        -> std::unique_ptr<main::IMailerOffline> {
        // The store path is copied rather than moved, so the factory can run again with the same
        // value.
        return std::make_unique<TMailerOfflineHub>(platform, std::move(action), store);
    };
}

// The installer runs for new script contexts long after this function has returned. It holds the
// registry by reference, so the registry must outlive the hook.
TRendererInstaller OfflineChannelInstaller(platform::IRegistry& registry) {
    return [&registry](platform::IRendererContext& context) {
        offline::InstallOfflineChannel(context, registry);
    };
}

}  // namespace lorivan::app
