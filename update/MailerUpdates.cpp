#include "update/MailerUpdates.h"

namespace lorivan::update {

TMailerUpdates::TMailerUpdates(TUpdateHost host, TUpdateEnvironment environment, TMailerRelease installed,
                               TUpdateViewFactory createView)
    : FHost(std::move(host)),
      FEnvironment(std::move(environment)),
      FInstalled(std::move(installed)),
      FCreateView(std::move(createView)) {
    FOfferTimer = FHost.CreateTimer(kOfferIntervalMs, false, [this] {
        if (OfferUpdate() && OnInstallerAccepted) OnInstallerAccepted();
    });
    // A result queued by a check still running is dropped once this object is gone: the
    // queue's work checks the flag on the window thread, where this object is destroyed.
    TQueueToMain queue = FEnvironment.QueueToMain;
    std::weak_ptr<TLife> life = FLife;
    FEnvironment.QueueToMain = [queue, life](std::function<void()> work) {
        const auto alive = life.lock();
        if (!alive) return;
        std::lock_guard lock(alive->Lock);
        if (alive->Alive && queue) queue([life, work = std::move(work)] {
            const auto still = life.lock();
            if (still && still->Alive) work();
        });
    };
}

TMailerUpdates::~TMailerUpdates() {
    std::lock_guard lock(FLife->Lock);
    FLife->Alive = false;
}

void TMailerUpdates::ForgetDroppedInstaller() {
    // The window gave the installer up (its page could not save, so the program stays): the
    // verified file goes, and checks and offers resume.
    if (FPendingInstaller.empty() || FHost.InstallerPending()) return;
    RemoveInstaller(FPendingInstaller);
    FPendingInstaller.clear();
}

void TMailerUpdates::StartUpdateCheck() {
    ForgetDroppedInstaller();
    if (FHost.Closing() || FDialogOpen || FHost.InstallerPending() || !FPendingInstaller.empty()) return;
    if (!FSchedule.Due(FHost.Tick())) return;
    FOfferTimer->SetEnabled(false);
    FStartupRelease = {};
    const std::uint32_t serial = FSchedule.Started(FHost.Tick());
    CheckReleaseAsync(FEnvironment, [this, serial](const TMailerRelease& release) {
        // Runs on the window thread, and only while this object lives (see the queue above).
        HandleReleaseResult(serial, release);
    });
}

void TMailerUpdates::HandleReleaseResult(std::uint32_t serial, const TMailerRelease& release) {
    if (FHost.Closing()) return;
    if (FSchedule.Completed(serial, FHost.Tick(), !release.Empty()) && IsNewerRelease(FInstalled, release)) {
        FStartupRelease = release;
        FOfferTimer->SetEnabled(true);
    }
}

bool TMailerUpdates::OfferUpdate() {
    if (FHost.Closing()) {
        FOfferTimer->SetEnabled(false);
        return false;
    }
    if (FDialogOpen) return false;
    // Until the moment is quiet the timer keeps firing.
    if (!FHost.QuietMoment()) return false;
    return ShowUpdateDialog();
}

bool TMailerUpdates::ShowUpdateDialog() {
    ForgetDroppedInstaller();
    if (FHost.Closing() || FDialogOpen || FHost.InstallerPending() || !FPendingInstaller.empty()) return false;
    FDialogOpen = true;
    FOfferTimer->SetEnabled(false);
    TMailerRelease release = std::move(FStartupRelease);
    FStartupRelease = {};
    // Opened without a found release, the dialog's own check counts as the schedule's.
    const std::uint32_t serial = release.Empty() ? FSchedule.Started(FHost.Tick()) : 0;
    std::string installer;
    try {
        installer = RunUpdateDialog(FCreateView, FEnvironment, FInstalled, release);
    } catch (...) {
        if (serial != 0) FSchedule.Completed(serial, FHost.Tick(), !release.Empty());
        FDialogOpen = false;
        throw;
    }
    if (serial != 0) FSchedule.Completed(serial, FHost.Tick(), !release.Empty());
    FDialogOpen = false;
    FPendingInstaller = installer;
    return !installer.empty();
}

}  // namespace lorivan::update
