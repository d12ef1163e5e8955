/*
 * Drives the update dialog as a small state machine around one background job at a time. Prepare
 * either shows a known release or starts a check, and an install click starts a download of the
 * release in FOnline. While a job exists, the view's timer calls Poll, which shows progress and
 * hands a finished job to JobFinished. That either ends the dialog or returns it to the release
 * text. RunUpdateDialog wraps this in one modal run.
 */
#include "update/UpdateDialog.h"

namespace lorivan::update {

TMailerUpdateForm::TMailerUpdateForm(platform::IUpdateDialogView& view, TUpdateEnvironment environment,
                                     TMailerRelease current)
    : FView(view), FEnvironment(std::move(environment)), FCurrent(std::move(current)) {
    // The handlers capture this, so the view must raise no events once the form is gone.
    FView.SetEvents({[this] { InstallClick(); }, [this] { Poll(); }, [this] { return CheckClose(); }});
}

TMailerUpdateForm::~TMailerUpdateForm() {
    // A job still running when the form goes is stopped, and what it finished removed.
    if (FJob) {
        FJob->Terminate();
        FJob->WaitFor();
        RemoveInstaller(FJob->Installer());
    }
}

void TMailerUpdateForm::Prepare(const TMailerRelease& known) {
    FView.SetInstalledText("Nainstalovaná verze: " + FCurrent.Version);
    FView.SetStatus(false, {});
    FView.SetProgress(false, 0);
    FView.SetInstallEnabled(false);
    if (!known.Empty()) {
        FOnline = known;
        ShowOnlineRelease({});
    } else {
        StartJob(false);
    }
}

void TMailerUpdateForm::StartJob(bool downloadInstaller) {
    // One job at a time: a click during a running job changes nothing.
    if (FJob) return;
    FDownloading = downloadInstaller;
    FView.SetInstallEnabled(false);
    if (downloadInstaller) {
        FView.SetStatus(true, "Stahuji instalátor…");
        FView.SetProgress(true, 0);
    } else {
        FOnline = {};
        FView.SetOnlineText("Verze na internetu: zjišťuji…", {});
        FView.SetStatus(false, {});
        FView.SetProgress(false, 0);
    }
    FJob = std::make_unique<TUpdateJob>(FEnvironment, FOnline, downloadInstaller);
    FJob->Start();
    FView.SetPollTimer(true);
}

void TMailerUpdateForm::InstallClick() {
    if (IsNewerRelease(FCurrent, FOnline)) StartJob(true);
}

// False keeps the dialog open while a job exists. Poll then sees the cancelled job end, and
// JobFinished closes the dialog.
bool TMailerUpdateForm::CheckClose() {
    if (!FJob) return true;
    FClosePending = true;
    FJob->Terminate();
    FView.SetCancelEnabled(false);
    FView.SetStatus(true, "Ruším požadavek…");
    return false;
}

void TMailerUpdateForm::Poll() {
    if (!FJob) return;
    if (FJob->Finished()) {
        JobFinished();
        return;
    }
    if (!FDownloading || FClosePending) return;
    const std::int64_t received = FJob->Received();
    // With Size 2000000 and 500000 bytes received this shows 25 %. Since received is below Size,
    // the division gives at most 99. An unknown size or a complete transfer takes the other
    // branch.
    if (FOnline.Size > 0 && received < FOnline.Size) {
        const int percent = static_cast<int>(received * 100 / FOnline.Size);
        FView.SetProgress(true, percent);
        FView.SetStatus(true, "Stahuji instalátor... " + std::to_string(percent) + " %");
    } else {
        FView.SetProgress(true, 100);
        FView.SetStatus(true, "Ověřuji stažený instalátor...");
    }
}

void TMailerUpdateForm::JobFinished() {
    FView.SetPollTimer(false);
    FJob->WaitFor();
    const std::string error = FJob->ErrorText();
    const std::string installer = FJob->Installer();
    if (!FDownloading) FOnline = FJob->ReleaseInfo();
    // Results are copied out above because this frees the job. It must precede EndModal, as
    // CheckClose refuses to close while FJob is set.
    FJob.reset();
    if (FClosePending) {
        RemoveInstaller(installer);
        FView.EndModal(false);
    } else if (!installer.empty()) {
        FInstaller = installer;
        FView.EndModal(true);
    } else {
        ShowOnlineRelease(error);
    }
}

void TMailerUpdateForm::ShowOnlineRelease(const std::string& error) {
    FView.SetProgress(false, 0);
    FView.SetStatus(false, {});
    FView.SetInstallEnabled(IsNewerRelease(FCurrent, FOnline));
    FView.SetOnlineText(FOnline.Version.empty() ? std::string("Verze na internetu: nedostupná")
                                                : "Verze na internetu: " + FOnline.Version,
                        error);
    if (!error.empty() && FDownloading) FView.ShowError(error);
}

std::string RunUpdateDialog(const TUpdateViewFactory& createView, const TUpdateEnvironment& environment,
                            const TMailerRelease& installed, TMailerRelease& release) {
    std::unique_ptr<platform::IUpdateDialogView> view = createView();
    std::string installer;
    {
        TMailerUpdateForm form(*view, environment, installed);
        form.Prepare(release);
        const bool ok = view->RunModal();
        // Both results are copied before the block ends, since the getters return references into
        // the form. The form goes before the view it refers to.
        if (ok) installer = form.Installer();
        release = form.Online();
    }
    return installer;
}

}  // namespace lorivan::update
