// TMailerUpdateForm: the update dialog's behaviour, toolkit-free. It shows the installed and
// the online release, checks by itself when it was opened without one, downloads and verifies
// the installer with progress, and turns a close during a job into a cancel that waits for
// the job to stop and leaves nothing behind.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/UpdateDialogView.h"
#include "update/Release.h"
#include "update/UpdateJob.h"

namespace lorivan::update {

inline constexpr const char* kUpdateCaption = "Aktualizace Lorivanu";
inline constexpr int kPollIntervalMs = 100;

class TMailerUpdateForm {
public:
    TMailerUpdateForm(platform::IUpdateDialogView& view, TUpdateEnvironment environment, TMailerRelease current);
    ~TMailerUpdateForm();
    TMailerUpdateForm(const TMailerUpdateForm&) = delete;
    TMailerUpdateForm& operator=(const TMailerUpdateForm&) = delete;

    // The texts for `known`, or a check of its own when `known` is empty.
    void Prepare(const TMailerRelease& known);

    void InstallClick();
    bool CheckClose();
    void Poll();

    const TMailerRelease& Online() const { return FOnline; }
    const std::string& Installer() const { return FInstaller; }
    const TUpdateJob* Job() const { return FJob.get(); }

private:
    void StartJob(bool downloadInstaller);
    void JobFinished();
    void ShowOnlineRelease(const std::string& error);

    platform::IUpdateDialogView& FView;
    TUpdateEnvironment FEnvironment;
    TMailerRelease FCurrent;
    TMailerRelease FOnline;
    std::unique_ptr<TUpdateJob> FJob;
    bool FDownloading = false;
    bool FClosePending = false;
    std::string FInstaller;
};

using TUpdateViewFactory = std::function<std::unique_ptr<platform::IUpdateDialogView>()>;

// Runs the dialog modally: the verified installer's path, or empty. `release` is the one to
// show (empty: the dialog checks) and gets the online release the dialog showed at the end.
std::string RunUpdateDialog(const TUpdateViewFactory& createView, const TUpdateEnvironment& environment,
                            const TMailerRelease& installed, TMailerRelease& release);

}  // namespace lorivan::update
