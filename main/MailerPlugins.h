// What the main window uses from subsystems built beside it. Every member may be left
// empty; the window then does without that subsystem.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/MessageHost.h"
#include "offline/DataFolder.h"
#include "platform/Runtime.h"
#include "platform/Toolkit.h"
#include "settings/Settings.h"

namespace lorivan::main {

class TMailerForm;

// Page and store actions that the offline hub hands to the main window.
using TMailerActionHandler =
    std::function<void(platform::BrowserId browser, const std::string& action)>;

// The offline hub as the main window sees it.
class IMailerOffline {
public:
    virtual ~IMailerOffline() = default;
    // The account the settings name (start URL origin, login binding).
    virtual void SetAccount(const settings::TStartupSettings& settings) = 0;
    // The main component's resource events (runtime I/O thread).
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
                                 platform::TUrlRequestStatus status, int64_t receivedBytes) = 0;
    // A process message from a page of a known browser; true when it was the channel's.
    virtual bool Receive(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                         const platform::TProcessMessage& message, const std::string& key) {
        (void)browser, (void)frame, (void)message, (void)key;
        return false;
    }
    // A browser closed, or its main frame started a new navigation.
    virtual void Forget(platform::BrowserId) {}
    virtual std::string DataFolder() { return {}; }
    virtual std::string DefaultDataFolder() { return {}; }
    virtual bool Available() { return false; }
    // Window thread: the bundle sources look for updated interface bundles.
    virtual void CheckShell() {}
    // The description of the local mail interface in use for a browser.
    virtual std::string ShellInfo(platform::BrowserId) { return {}; }
    // The dialogs' maintenance handler: a command in, a reader of the JSON answer out.
    virtual offline::TMaintenanceReader RequestMaintenance(const std::string& command) {
        (void)command;
        return [] { return std::string(offline::kMaintenanceStorage); };
    }
};

// The self-updater as the main window sees it (window thread).
class IMailerUpdates {
public:
    virtual ~IMailerUpdates() = default;
    // Each check-timer tick, after the connection probe: the daily release check.
    virtual void StartUpdateCheck() = 0;
    // The update dialog (the system menu's command); true when it ended with an installer.
    virtual bool ShowUpdateDialog() = 0;
    // The verified installer the dialog ended with; empty when none.
    virtual std::string PendingInstaller() = 0;
};

// What the updater reaches of the main window.
struct TMailerUpdateHost {
    platform::IMainForm* Form = nullptr;
    std::function<bool()> Closing;
    std::function<bool()> InstallerPending;
    // Any thread: runs the work later on the window thread.
    std::function<void(std::function<void()>)> QueueToWindow;
    // The found release's dialog ended with this installer: the window closes to start it.
    std::function<void(const std::string&)> InstallerAccepted;
};

struct TMailerPlugins {
    // Creates the offline hub with the window's action handler.
    std::function<std::unique_ptr<IMailerOffline>(TMailerActionHandler)> CreateOffline;
    // Window placement: restore at construction, save when the placement timer fires.
    std::function<void(platform::IMainForm&)> RestorePlacement;
    std::function<void(platform::IMainForm&)> SavePlacement;
    // The work area of the monitor that shows the form (window thread); message windows are
    // placed inside it. Empty: 1920 x 1080 at the origin.
    std::function<platform::TRect(platform::IMainForm&)> WorkArea;
    // The settings dialog; true when the user confirmed it.
    std::function<bool(TMailerForm&)> OpenSettingsDialog;
    // The sync diagnostics, opened by a click on the sync status bar.
    std::function<void(TMailerForm&)> OpenSyncDiagnostics;
    // Message windows as toolkit windows, for the window's form (asked once, on the window
    // thread). Empty: each message window is the pop-up's own runtime window.
    std::function<desktop::TMessageHostFactory(platform::IMainForm&)> MessageHosts;
    // The desktop's file drag of prepared files, copy only (window thread; `done(true)` when
    // it ran to its end, dropped or cancelled), and the pointer's state (any thread).
    std::function<void(const std::vector<std::string>& paths, std::function<void(bool)> done)> StartFileDrag;
    std::function<bool()> LeftButtonDown;
    std::function<bool()> EscapeDown;
    // The self-updater: release checks on the check timer, the offer, the update dialog.
    std::function<std::unique_ptr<IMailerUpdates>(TMailerUpdateHost)> CreateUpdates;
};

}  // namespace lorivan::main
