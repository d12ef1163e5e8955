// Connects the offline hub, with its shell services (built-in bundles, serving and
// request observation), to the main window and the renderer hook.
#pragma once

#include <memory>
#include <string>

#include "app/ProcessEntry.h"
#include "main/MailerPlugins.h"
#include "offline/OfflineHub.h"
#include "platform/Platform.h"

namespace lorivan::app {

// The hub as the main window sees it.
class TMailerOfflineHub final : public main::IMailerOffline {
public:
    TMailerOfflineHub(const platform::TPlatform& platform, main::TMailerActionHandler action,
                      std::string storeExecutable = {});

    void SetAccount(const settings::TStartupSettings& settings) override;
    std::optional<platform::TResourceResponse> Resource(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request) override;
    std::shared_ptr<platform::IResponseFilter> Response(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request,
        const platform::TResponseInfo& response) override;
    void CompleteRequest(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                         const platform::TResourceRequest& request,
                         const platform::TResponseInfo& response,
                         platform::TUrlRequestStatus status, int64_t receivedBytes) override;
    bool Receive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                 const platform::TProcessMessage& message, const std::string& key) override;
    void Forget(platform::BrowserId id) override;
    std::string DataFolder() override;
    std::string DefaultDataFolder() override;
    bool Available() override;
    void CheckShell() override;
    std::string ShellInfo(platform::BrowserId id) override;
    offline::TMaintenanceReader RequestMaintenance(const std::string& command) override;

    offline::TOfflineHub& Hub() { return FHub; }

private:
    offline::TOfflineHub FHub;
    platform::IBrowserRuntime* FRuntime;
};

// Makes the main window create the hub; the platform's seams must outlive the window.
void WireOfflineHub(const platform::TPlatform& platform, main::TMailerPlugins& plugins,
                    std::string storeExecutable = {});

// The renderer hook's first installer: the page channel for the configured account.
TRendererInstaller OfflineChannelInstaller(platform::IRegistry& registry);

}  // namespace lorivan::app
