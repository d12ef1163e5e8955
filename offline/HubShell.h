// The seam between the offline hub and its shell services (the bundle sources, the
// local mail resources and the observation of sync requests).
//
// The hub owns the document table, the account and the store client; the shell
// services own the bundle sources and the pinned-bundle map. Everything either side
// keeps is guarded by the one hub lock (re-entrant): the hub calls the shell with it
// held, and the shell takes it through IHubAccess::HubLock before it touches hub state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "offline/StoreThread.h"
#include "platform/Runtime.h"

namespace lorivan::offline {

struct TOfflineDocument;

// What the hub lets its shell services see and do.
class IHubAccess {
public:
    virtual ~IHubAccess() = default;
    virtual std::recursive_mutex& HubLock() = 0;
    // The account (under the hub lock); empty while none is set.
    virtual std::string Origin() = 0;
    virtual std::string Scope() = 0;
    // AppDataFolder: the per-user folder the bundle cache and data folders live in.
    virtual std::string AppDataFolder() = 0;
    virtual std::string DefaultDataFolder() = 0;
    // The bound document of a browser, or null. Only under the hub lock, and only until
    // the lock is released: `Started` of the document may be read and changed.
    virtual TOfflineDocument* Document(platform::BrowserId id) = 0;
    // Command, token, activation, kind, the account's scope and origin, payload.
    virtual std::string BuildPacket(const std::string& command, const std::string& token,
                                    const std::string& activation, const std::string& kind,
                                    const std::string& payload) = 0;
    // The store client's Send: false when its queue is full.
    virtual bool SendToStore(std::string packet, TOfflineResult reply) = 0;
    // Posts the main window's action handler to the browser runtime's UI thread; safe from
    // any thread, also after the hub is gone (then nothing happens).
    virtual void PostAction(platform::BrowserId id, std::string action) = 0;
    virtual std::uint64_t TickCount() = 0;
};

// What the hub delegates. Every call except the three resource events is made with the
// hub lock held; the resource events run on the runtime's I/O thread without it.
class IShellServices {
public:
    virtual ~IShellServices() = default;
    // Account change: called first in SetAccount, with the new origin, before the hub
    // takes it over (Origin() still names the old one). The shell decides whether to
    // replace its sources and empty the pinned-bundle map.
    virtual void AccountChanging(const std::string& newOrigin) = 0;
    // A browser closed or navigated: drop its pinned bundle.
    virtual void Unpin(platform::BrowserId id) = 0;
    virtual void CheckShell() = 0;
    virtual std::string ShellInfo(platform::BrowserId id) = 0;
    virtual std::optional<platform::TResourceResponse> Resource(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request) = 0;
    virtual std::shared_ptr<platform::IResponseFilter> Response(
        const platform::BrowserPtr& browser, const platform::FramePtr& frame,
        const platform::TResourceRequest& request, const platform::TResponseInfo& response) = 0;
    virtual void CompleteRequest(const platform::BrowserPtr& browser,
                                 const platform::FramePtr& frame,
                                 const platform::TResourceRequest& request,
                                 const platform::TResponseInfo& response,
                                 platform::TUrlRequestStatus status, std::int64_t received) = 0;
};

}  // namespace lorivan::offline
