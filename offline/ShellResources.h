// The four bundle files served under the account origin at "/ps/posta-offline/", from
// memory: the bundle sources of the account, the bundle pinned per browser, and the
// adapters put around the synchronisation script.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "offline/HubShell.h"
#include "offline/Shell.h"
#include "platform/Runtime.h"

namespace lorivan::offline {

inline constexpr std::string_view kShellPath = "/ps/posta-offline/";
inline constexpr std::array<std::string_view, kBundleFileCount> kBundleMimeTypes = {
    "text/html", "text/css", "text/javascript", "text/javascript"};
inline constexpr std::string_view kTimingAdapterResource = "DSTIMING";
inline constexpr std::string_view kStartupGateResource = "DSWEBGATE";
inline constexpr int kSyncScriptIndex = 2;
inline constexpr int kIndexPageIndex = 0;

// A bundle file served from memory: status 200 "OK", the MIME type with charset utf-8,
// and the headers every bundle file carries. The runtime sends it at once, whole.
class TShellResource {
public:
    static platform::TResourceResponse Load(std::string data, std::string_view mime);
};

// The adapter resource, CR LF, the opening of the launcher function, CR LF, the script,
// CR LF, "});". Raises TBundleError when the adapter resource is missing.
std::string WrapSyncScript(const IRawResources& resources, std::string_view data,
                           std::string_view resourceName, bool withFetch);

// The bundle file index a URL names under `prefix` (origin + "/ps/posta-offline/"),
// or -1. A fragment after "index.html" is dropped; a query string keeps the URL unserved.
int ShellFileIndex(std::string_view prefix, std::string_view url);

// The runtime's interception patterns for an account origin: only the bundle files are
// answered by the host, so only their requests need to pause.
std::vector<std::string> ServedUrlPatterns(const std::string& origin);

// The bundle sources of the account and the pinned-bundle map. Guarded by the hub lock.
class TShellResources {
public:
    TShellResources(IHubAccess& hub, TBundleContext context);
    // Stops the sources' downloads and waits a little for them: they use the crypto and
    // HTTP seams, which do not outlive the program's shutdown.
    ~TShellResources();
    TShellResources(const TShellResources&) = delete;
    TShellResources& operator=(const TShellResources&) = delete;

    // Replaces both sources (and empties the pins) when there are none yet or the
    // origin differs from the one they were made for. Hub lock held.
    void AccountChanging(const std::string& newOrigin);
    void Unpin(platform::BrowserId id);
    void CheckShell();
    std::string ShellInfo(platform::BrowserId id);
    // The serving step of the get-resource-handler event (I/O thread, no lock held).
    std::optional<platform::TResourceResponse> Serve(const platform::BrowserPtr& browser,
                                                     const platform::FramePtr& frame,
                                                     const platform::TResourceRequest& request);

    std::shared_ptr<TSource> OfflineSource() const { return FSource; }
    std::shared_ptr<TSource> DesktopSource() const { return FDesktop; }

private:
    IHubAccess& FHub;
    const TBundleContext FContext;
    std::string FSourceOrigin;
    std::shared_ptr<TSource> FSource;
    std::shared_ptr<TSource> FDesktop;
    // Every source this object made, so that shutdown can stop downloads of replaced ones.
    std::vector<std::weak_ptr<TSource>> FMade;
    std::map<platform::BrowserId, TBundlePtr> FPinned;
};

}  // namespace lorivan::offline
