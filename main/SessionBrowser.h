// The hidden session browser that logs in again in the background when the local mail's
// synchronisation needs a fresh login ("SYNC_AUTH").
#pragma once

#include <cstdint>
#include <string>

#include "platform/Runtime.h"

namespace lorivan::main {

inline constexpr std::uint64_t kSessionWaitAfterRun = 300000;
inline constexpr std::uint64_t kSessionWaitAfterFailure = 10000;
inline constexpr int kSessionBrowserWidth = 1024, kSessionBrowserHeight = 720;
inline constexpr const char* kReauthenticatedScript =
    "window.Vantorelle?.offline?.sync?.({reason:\"reauthenticated\"});";

// Everything StartSessionLogin tests before a run starts, in its order.
struct TSessionConditions {
    bool ClosingDetails = false;
    bool Closing = false;
    bool Live = false;
    std::string ProtectedLogin;
    std::string PreviewOrigin;
    std::string SettingsUrl;
    std::uint64_t Now = 0;
    std::uint64_t After = 0;
    std::string DataFolder;         // the hub's data folder; empty when unknown
    std::string DefaultDataFolder;  // the hub's default data folder
    bool MainValid = false;
    std::string MainKind;           // OfflinePageKind of the main frame's URL
    bool Available = false;         // the hub has local data
};

// Whether a background login may start. Looks for "locked" and "revoked" in the data
// folder and for the default folder's ".disabled" sibling on disk.
bool SessionLoginAllowed(const TSessionConditions& conditions);

class TOnlineSession;

// The session browser component's events.
class TSessionClient final : public platform::IBrowserClient {
public:
    explicit TSessionClient(TOnlineSession& owner) : FOwner(owner) {}
    void OnAfterCreated(const platform::BrowserPtr& browser) override;
    void OnBeforeClose(const platform::BrowserPtr& browser) override;
    bool OnBeforeBrowse(const platform::BrowserPtr&, const platform::FramePtr& frame,
                        const platform::TBrowseRequest& request) override;
    void OnLoadEnd(const platform::BrowserPtr&, const platform::FramePtr& frame, int httpStatus) override;
    void OnLoadError(const platform::BrowserPtr&, const platform::FramePtr& frame, int errorCode,
                     const std::string&, const std::string&) override;
    bool OnBeforePopup(const platform::BrowserPtr&, const platform::FramePtr&,
                       const platform::TPopupRequest&, platform::TPopupWindow&) override {
        return true;  // the session browser opens nothing
    }

private:
    TOnlineSession& FOwner;
};

}  // namespace lorivan::main
