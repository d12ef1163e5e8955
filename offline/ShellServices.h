// The shell services the offline hub delegates to: bundle sources and pins, serving of
// the bundle files, and observation of sync requests.
#pragma once

#include "offline/HubShell.h"
#include "offline/RequestObserver.h"
#include "offline/Shell.h"
#include "offline/ShellResources.h"

namespace lorivan::offline {

class TShellServices final : public IShellServices {
public:
    TShellServices(IHubAccess& hub, TBundleContext context)
        : FResources(hub, context), FObserver(hub) {}

    void AccountChanging(const std::string& newOrigin) override {
        FResources.AccountChanging(newOrigin);
    }
    void Unpin(platform::BrowserId id) override { FResources.Unpin(id); }
    void CheckShell() override { FResources.CheckShell(); }
    std::string ShellInfo(platform::BrowserId id) override { return FResources.ShellInfo(id); }

    // Observation first, then serving.
    std::optional<platform::TResourceResponse> Resource(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request) override {
        FObserver.Start(browser, frame, request);
        return FResources.Serve(browser, frame, request);
    }
    std::shared_ptr<platform::IResponseFilter> Response(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request,
        const platform::TResponseInfo& response) override {
        return FObserver.Response(browser, frame, request, response);
    }
    void CompleteRequest(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                         const platform::TResourceRequest& request,
                         const platform::TResponseInfo& response,
                         platform::TUrlRequestStatus status, std::int64_t received) override {
        FObserver.CompleteRequest(browser, frame, request, response, status, received);
    }

    TShellResources& Resources() { return FResources; }

private:
    TShellResources FResources;
    TRequestObserver FObserver;
};

// The shell services of the program: the built-in bundles, keys and adapters carried in
// the executable (library lorivan_offline_builtin). The hub attaches the result:
//   hub.AttachShell(CreateShellServices(hub, *platform.Crypto, *platform.Http));
std::unique_ptr<IShellServices> CreateShellServices(IHubAccess& hub, platform::ICrypto& crypto,
                                                    platform::IHttpClient& http);

}  // namespace lorivan::offline
