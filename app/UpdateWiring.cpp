/*
 * Connects the update checker to the main window and launches an accepted installer at the end of
 * the program. WireUpdates sets the launcher in the process parts, and the plugin factory only
 * when an origin is configured. The plugin turns the window's callbacks into the checker's host
 * and reports an accepted installer back to the window; RunProcess hands it to the launcher once
 * window and runtime are gone.
 */
#include "app/UpdateWiring.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "platform/linux/CurlHttpClient.h"
#include "platform/qt/QtUpdateDialog.h"
#include "update/InstallerLaunch.h"
#include "update/MailerUpdates.h"

namespace lorivan::app {

namespace {

QWidget* FormWidget(platform::IMainForm& form) { return QWidget::find(static_cast<WId>(form.Handle())); }

class TUpdatesPlugin final : public main::IMailerUpdates {
public:
    TUpdatesPlugin(main::TMailerUpdateHost host, update::TUpdateEnvironment environment,
                   update::TMailerRelease installed, platform::ISystem* system)
        : FHost(std::move(host)),
          FUpdates(MakeHost(FHost, system), std::move(environment), std::move(installed),
                   [form = FHost.Form] { return platform::qt::CreateUpdateDialog(FormWidget(*form)); }) {
        // The callback captures this, so the plugin must stay at one address; the factory creates
        // it behind a unique_ptr.
        FUpdates.OnInstallerAccepted = [this] { FHost.InstallerAccepted(FUpdates.PendingInstaller()); };
    }
    void StartUpdateCheck() override { FUpdates.StartUpdateCheck(); }
    bool ShowUpdateDialog() override { return FUpdates.ShowUpdateDialog(); }
    std::string PendingInstaller() override { return FUpdates.PendingInstaller(); }

private:
    // Static because it runs in the initializer list, before FUpdates exists. Its lambdas copy the
    // pointers they need and do not refer to the plugin.
    static update::TUpdateHost MakeHost(const main::TMailerUpdateHost& window, platform::ISystem* system) {
        update::TUpdateHost host;
        host.Closing = window.Closing;
        host.InstallerPending = window.InstallerPending;
        host.Tick = [system] { return system->TickCount64(); };
        host.CreateTimer = [form = window.Form](int ms, bool enabled, std::function<void()> onTimer) {
            return form->CreateTimer(ms, enabled, std::move(onTimer));
        };
        // A moment is quiet when no modal dialog is open, the program is active and the form is
        // visible and not minimized. If no widget is found for the form, visibility alone decides
        // the last part.
        host.QuietMoment = [form = window.Form] {
            if (QApplication::activeModalWidget() || QGuiApplication::applicationState() != Qt::ApplicationActive)
                return false;
            QWidget* widget = FormWidget(*form);
            return form->Visible() && !(widget && widget->isMinimized());
        };
        return host;
    }

    // Must stay declared before FUpdates, whose initializers read it.
    main::TMailerUpdateHost FHost;
    update::TMailerUpdates FUpdates;
};

}  // namespace

void WireUpdates(TProcessParts& parts, const TUpdateWiring& wiring) {
    const std::vector<std::string> command = update::InstallerCommandFrom(wiring.InstallerCommand);
    parts.LaunchInstaller = [command](const std::string& installer) {
        const std::string error = update::LaunchInstaller(installer, command);
        if (error.empty()) return;
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8("Aktualizace Lorivanu"),
                        QString::fromStdString(update::LaunchFailureText(installer, error)), QMessageBox::Ok);
        // The main loop has ended by now, so exec runs an event loop of its own and holds up the
        // exit until the user closes the box.
        box.exec();
    };
    // The launcher above stays set even without an origin; only the plugin factory is left out.
    if (wiring.Origin.empty()) return;
    update::TMailerRelease installed = update::ProgramRelease(wiring.Version, wiring.ReleaseDate);
    platform::ISystem* system = parts.Platform.System;
    std::string origin = wiring.Origin;
    // Captured by value because the wiring may be a temporary that is gone when the window calls
    // the factory. The system is held as a pointer and must outlive the plugin.
    parts.Plugins.CreateUpdates = [installed, system, origin](main::TMailerUpdateHost host)
        -> std::unique_ptr<main::IMailerUpdates> {
        update::TUpdateEnvironment environment;
        // Its own client: a check still running at exit must not reach a destroyed platform.
        environment.Http = std::make_shared<platform::linux_::TCurlHttpClient>();
        environment.Origin = origin;
        // Copied before the host is moved into the plugin below.
        environment.QueueToMain = host.QueueToWindow;
        return std::make_unique<TUpdatesPlugin>(std::move(host), std::move(environment), installed, system);
    };
}

}  // namespace lorivan::app
