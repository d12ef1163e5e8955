// The main window's part of updating: the daily background check on the check timer, the
// offer of a found release at a quiet moment, and the update dialog that may end with an
// installer to start after exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Toolkit.h"
#include "update/ReleaseSchedule.h"
#include "update/UpdateDialog.h"

namespace lorivan::update {

inline constexpr int kOfferIntervalMs = 800;

// What the updater needs of the main window and the application (window thread).
struct TUpdateHost {
    std::function<bool()> Closing;
    // No modal form is open, the application is the active one, the main window is visible
    // and not minimised.
    std::function<bool()> QuietMoment;
    // The window still holds the installer this updater handed it.
    std::function<bool()> InstallerPending;
    std::function<std::uint64_t()> Tick;
    std::function<std::unique_ptr<platform::IWindowTimer>(int ms, bool enabled, std::function<void()>)> CreateTimer;
};

class TMailerUpdates {
public:
    // `environment.QueueToMain` must run work on the window thread.
    TMailerUpdates(TUpdateHost host, TUpdateEnvironment environment, TMailerRelease installed,
                   TUpdateViewFactory createView);
    ~TMailerUpdates();
    TMailerUpdates(const TMailerUpdates&) = delete;
    TMailerUpdates& operator=(const TMailerUpdates&) = delete;

    // Each check-timer tick, after the connection probe.
    void StartUpdateCheck();
    void HandleReleaseResult(std::uint32_t serial, const TMailerRelease& release);
    // The offer timer's tick; true when the dialog ended with an installer (the window then
    // closes).
    bool OfferUpdate();
    // The dialog, from the offer or the system menu; true when an installer is pending.
    bool ShowUpdateDialog();

    const std::string& PendingInstaller() const { return FPendingInstaller; }
    const TReleaseSchedule& Schedule() const { return FSchedule; }
    const TMailerRelease& StartupRelease() const { return FStartupRelease; }
    bool Offering() const { return FOfferTimer && FOfferTimer->Enabled(); }
    // Called when OfferUpdate found an installer (the window closes itself then).
    std::function<void()> OnInstallerAccepted;

private:
    void ForgetDroppedInstaller();
    // Tells queued results whether this object still exists.
    struct TLife {
        std::mutex Lock;
        bool Alive = true;
    };

    TUpdateHost FHost;
    TUpdateEnvironment FEnvironment;
    TMailerRelease FInstalled;
    TUpdateViewFactory FCreateView;
    TMailerRelease FStartupRelease;
    TReleaseSchedule FSchedule;
    bool FDialogOpen = false;
    std::string FPendingInstaller;
    std::unique_ptr<platform::IWindowTimer> FOfferTimer;
    std::shared_ptr<TLife> FLife = std::make_shared<TLife>();
};

}  // namespace lorivan::update
