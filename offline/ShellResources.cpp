/*
 * Answers GET requests for the four bundle files under the account origin from memory.
 * AccountChanging builds the sources for an origin and starts their update checks; Serve maps a
 * URL to a file index, picks a bundle, wraps the sync script where needed and returns the
 * response. Loading the index page pins its bundle to the browser, so that later files come from
 * the same release. The methods here take the hub lock around sources and pins.
 */
#include "offline/ShellResources.h"

#include <filesystem>

#include "offline/PageRules.h"

namespace lorivan::offline {

platform::TResourceResponse TShellResource::Load(std::string data, std::string_view mime) {
    platform::TResourceResponse response;
    response.Status = 200;
    response.StatusText = "OK";
    response.MimeType = std::string(mime);
    response.Charset = "utf-8";
    // No-store matters because the URLs stay the same while the bundle behind them can change with
    // a pin or a new release.
    response.Headers = {{"Cache-Control", "no-store"},
                        {"Referrer-Policy", "no-referrer"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"X-Frame-Options", "DENY"}};
    response.Body = std::move(data);
    return response;
}

std::string WrapSyncScript(const IRawResources& resources, std::string_view data,
                           std::string_view resourceName, bool withFetch) {
    auto adapter = resources.Find(resourceName);
    if (!adapter) throw TBundleError();
    std::string out;
    // The 32 spare bytes cover the added text, at most 20: 11 for the opening, 6 for three CR LF
    // pairs, 3 for the end.
    out.reserve(adapter->size() + data.size() + 32);
    out += *adapter;
    out += "\r\n";
    out += withFetch ? "((fetch)=>{" : "(()=>{";
    out += "\r\n";
    out += data;
    out += "\r\n";
    out += "});";
    return out;
}

int ShellFileIndex(std::string_view prefix, std::string_view url) {
    if (url.substr(0, prefix.size()) != prefix) return -1;
    std::string_view name = url.substr(prefix.size());
    // Only index.html loses its fragment: "index.html#a" gives 0, but "mail.css#a" gives -1.
    if (name.substr(0, 11) == "index.html#") name = "index.html";
    for (int i = 0; i < kBundleFileCount; ++i)
        if (name == kBundleFileNames[i]) return i;
    return -1;
}

std::vector<std::string> ServedUrlPatterns(const std::string& origin) {
    if (origin.empty()) return {};
    return {origin + std::string(kShellPath) + "*"};
}

TShellResources::TShellResources(IHubAccess& hub, TBundleContext context)
    : FHub(hub), FContext(context) {}

TShellResources::~TShellResources() {
    std::vector<std::shared_ptr<TSource>> running;
    {
        std::lock_guard guard(FHub.HubLock());
        for (const auto& made : FMade)
            if (auto source = made.lock()) {
                source->Cancel();
                running.push_back(std::move(source));
            }
    }
    // All sources are cancelled before the first wait, so they wind down together. The hub lock is
    // free by now, as each wait can last three seconds.
    for (const auto& source : running) source->WaitIdle(std::chrono::seconds(3));
}

void TShellResources::AccountChanging(const std::string& newOrigin) {
    std::lock_guard guard(FHub.HubLock());
    if (FSource && newOrigin == FSourceOrigin) return;
    FPinned.clear();
    const std::string root = FHub.AppDataFolder();
    // The built-in offline bundle must verify; a failure here reaches the caller.
    auto source = CreateSource(FContext, newOrigin, root, false);
    // Set only once CreateSource has succeeded: after a throw the old source and origin remain,
    // and a repeated call tries again.
    FSource = source;
    FSourceOrigin = newOrigin;
    FDesktop.reset();
    std::erase_if(FMade, [](const std::weak_ptr<TSource>& made) { return made.expired(); });
    FMade.push_back(FSource);
    FSource->Check();
    try {
        FDesktop = CreateSource(FContext, newOrigin, root, true);
        FMade.push_back(FDesktop);
        FDesktop->Check();
    } catch (const std::exception&) {
        // The desktop bundle is optional: without it, index pages come from FSource.
        FDesktop.reset();
    }
}

void TShellResources::Unpin(platform::BrowserId id) {
    std::lock_guard guard(FHub.HubLock());
    FPinned.erase(id);
}

void TShellResources::CheckShell() {
    std::lock_guard guard(FHub.HubLock());
    if (FSource) FSource->Check();
    if (FDesktop) FDesktop->Check();
}

std::string TShellResources::ShellInfo(platform::BrowserId id) {
    std::lock_guard guard(FHub.HubLock());
    TBundlePtr bundle;
    if (auto pin = FPinned.find(id); pin != FPinned.end()) bundle = pin->second;
    else if (FDesktop) bundle = FDesktop->Current();
    else if (FSource) bundle = FSource->Current();
    return bundle ? bundle->Description() : std::string();
}

std::optional<platform::TResourceResponse> TShellResources::Serve(
    const platform::BrowserPtr& browser, const platform::FramePtr& frame,
    const platform::TResourceRequest& request) {
    if (!browser || !frame || request.Method != "GET") return std::nullopt;
    std::string origin;
    {
        std::lock_guard guard(FHub.HubLock());
        origin = FHub.Origin();
    }
    if (origin.empty()) return std::nullopt;
    const std::string prefix = origin + std::string(kShellPath);
    const int index = ShellFileIndex(prefix, request.Url);
    if (index < 0) return std::nullopt;

    TBundlePtr bundle;
    // The online page of an account with a stored login has a location file; an empty
    // name there means the data folder is unknown, so no such file can exist.
    bool hasLocationFile = false;
    std::string locationFile;
    {
        std::lock_guard guard(FHub.HubLock());
        const std::string current = FHub.Origin();
        // The lock was released after the first reading, so the account may have changed; a URL
        // matched against the old origin is then declined.
        if (!FSource || current + std::string(kShellPath) != prefix) return std::nullopt;
        const bool mainFrame = frame->IsMain();
        const std::string kind = mainFrame ? OfflinePageKind(current, frame->Url()) : std::string();
        if (index == kSyncScriptIndex && !FHub.Scope().empty() && mainFrame && kind == kKindWeb) {
            hasLocationFile = true;
            const std::string folder = FHub.DefaultDataFolder();
            if (!folder.empty()) locationFile = folder + ".location";
        }
        const platform::BrowserId id = browser->Identifier();
        // With release 7 pinned and release 8 activated meanwhile, mail.css for a shell or detail
        // page still comes from 7 until the main frame loads the index page again. Subframes and
        // other pages get the current offline bundle.
        if (index == kIndexPageIndex && mainFrame) {
            bundle = (FDesktop ? FDesktop : FSource)->Current();
            FPinned[id] = bundle;
        } else if (auto pin = FPinned.find(id);
                   mainFrame && (kind == kKindShell || kind == kKindDetail) && pin != FPinned.end()) {
            bundle = pin->second;
        } else {
            bundle = FSource->Current();
        }
    }
    if (!bundle) return std::nullopt;

    std::string data = bundle->FileData(index);
    if (index == kSyncScriptIndex) {
        try {
            std::error_code error;
            // Three outcomes: the timing adapter when no location file applies, the startup gate
            // when that file exists, and the bare script when it is missing, its name is empty or
            // the lookup fails.
            if (!hasLocationFile)
                data = WrapSyncScript(*FContext.Resources, data, kTimingAdapterResource, true);
            else if (!locationFile.empty() && std::filesystem::exists(locationFile, error))
                data = WrapSyncScript(*FContext.Resources, data, kStartupGateResource, false);
        } catch (const TBundleError&) {
            // A missing adapter leaves the request unserved rather than sending the script without
            // it.
            return std::nullopt;
        }
    }
    return TShellResource::Load(std::move(data), kBundleMimeTypes[index]);
}

}  // namespace lorivan::offline
