// TMailerForm: construction, destruction, the message and timer tables, title and status.
#include "main/MailerForm.h"

#include <stdexcept>

#include "main/AutoLoginUrls.h"
#include "main/Messages.h"
#include "main/PreparedFiles.h"
#include "main/SystemCommands.h"

namespace lorivan::main {

TMailerForm::TMailerForm(TMailerFormOptions options)
    : FOptions(std::move(options)), FRuntime(FOptions.Platform.Runtime) {
    const auto& p = FOptions.Platform;
    if (!p.Toolkit || !p.Registry || !p.DataProtection || !p.System)
        throw std::invalid_argument("the main window needs a toolkit, registry, data protection and system");

    // The form with its design: client size, constraints, caption.
    FForm = p.Toolkit->CreateMainForm(*this, kClientWidth, kClientHeight, kMinWidth, kMinHeight,
                                      kBaseCaption);

    // The version of the running program, and the caption built from it.
    FInstalledVersion = FOptions.InstalledVersion;
    FWindowCaption = CaptionFor(FInstalledVersion);
    FForm->SetCaption(FWindowCaption);

    // The sync status bar: 28 pixels high at 96 dpi, scaled to the form's monitor.
    FSyncBar = FForm->CreateSyncBar();
    FSyncBar->SetHeight((28 * FForm->Dpi() + 48) / 96);
    FSyncBar->SetOnClick([this] {
        if (FForm->Dialogs())
            ShowDiagnostics();
        else if (FOptions.Plugins.OpenSyncDiagnostics)
            FOptions.Plugins.OpenSyncDiagnostics(*this);
    });
    // The system menu's commands, posted as the title bar's menu would post them.
    FSyncBar->SetMenu(SystemMenuEntries(), [this](intptr_t command) { FForm->PostMessage(WM_SYSCOMMAND, command); });

    // The status label is part of the form: client-aligned, centred and word-wrapped, and
    // hidden until there is something to say.
    FForm->SetStatusVisible(false);

    RestorePlacement();

    FPlacementTimer = FForm->CreateTimer(kPlacementInterval, false, [this] { PlacementTimer(); });
    FSaveTimer = FForm->CreateTimer(kSaveInterval, false, [this] { SaveTimeout(); });

    if (FOptions.Plugins.CreateOffline)
        FOffline = FOptions.Plugins.CreateOffline(
            [this](platform::BrowserId id, const std::string& action) { HandleOfflineAction(id, action); });

    FStartup = settings::LoadStartupSettings(*p.Registry, FOptions.LocalesFolder);
    if (FOffline) FOffline->SetAccount(FStartup);

    FWasOnline = p.System->IsConnected();
    FStart.SetInitialLaunch(true);

    if (!UrlOrigin(FStartup.Url).empty() && HasUsableLogin())
        ApplyStartUrl(true);
    else
        FForm->PostMessage(WM_SETTINGS_REQUIRED);

    FOfferTimer = FForm->CreateTimer(kOfferInterval, false, [this] {
        // A found update is offered here.
        FOfferTimer->SetEnabled(false);
    });
    FCheckTimer = FForm->CreateTimer(kCheckFirstInterval, true, [this] { CheckTimer(); });
    if (FOptions.Plugins.CreateUpdates) {
        TMailerUpdateHost host;
        host.Form = FForm.get();
        host.Closing = [this] { return FClosing.load(); };
        host.InstallerPending = [this] { return !FPendingInstaller.empty(); };
        host.QueueToWindow = [this](std::function<void()> work) { QueueToWindow(std::move(work)); };
        host.InstallerAccepted = [this](const std::string& installer) {
            FPendingInstaller = installer;
            FForm->Close();
        };
        FUpdates = FOptions.Plugins.CreateUpdates(std::move(host));
    }
}

TMailerForm::~TMailerForm() {
    {
        // Waits for a task of this window that is running on the runtime's UI thread.
        std::lock_guard lock(FLife->Lock);
        FLife->Alive = false;
    }
    // No placement is saved any more once destruction has begun.
    auto placement = std::move(FPlacementTimer);
    placement.reset();
    // No runtime event may run in the window, its session or its hub while they go: events
    // under way on the runtime's threads finish first and no new one starts. Both
    // components stop before either goes, since each one's events use the other.
    if (FOnline && FOnline->SessionComponent()) FOnline->SessionComponent()->StopEvents();
    if (FBrowser) FBrowser->StopEvents();
    if (FOnline) FOnline->DestroySessionComponent();
    FBrowser.reset();
    FOffline.reset();
    FOnline.reset();  // the documents of the browsers
    // The rest belongs to the form: its timers, hosts and the form itself, in reverse order
    // of declaration.
}

std::string TMailerForm::CaptionFor(const std::string& version) {
    return version.empty() ? std::string(kBaseCaption) : std::string(kBaseCaption) + " " + version;
}

bool TMailerForm::HasUsableLogin() {
    settings::TLoginCredentials credentials;  // cleared when it goes out of scope
    return settings::UnprotectLogin(*FOptions.Platform.DataProtection, FStartup, credentials);
}

void TMailerForm::ShowStatus(const std::string& text) {
    if (FBrowserHost) FBrowserHost->SetVisible(false);
    FForm->SetStatusText(text);
    FForm->SetStatusVisible(true);  // shown in front of everything else
}

void TMailerForm::PostNotification(uint32_t message, intptr_t wParam, intptr_t lParam) {
    // Until the browsers exist there is no notification target, and nothing to report.
    if (FNotificationWindow.load() != 0) FForm->PostMessage(message, wParam, lParam);
}

// ---- Messages ---------------------------------------------------------------------------

void TMailerForm::OnMessage(uint32_t message, intptr_t wParam, intptr_t) {
    switch (message) {
        case WM_BROWSER_CREATED: BrowserCreated(); break;
        case WM_BROWSERS_GONE: BrowsersGone(); break;
        case WM_TITLE_CHANGED: TitleChanged(); break;
        case WM_SETTINGS_REQUIRED: SettingsRequired(); break;
        case WM_DETAILS_CLOSED: DetailsClosed(); break;
        case WM_LOCAL_DETAILS_CLOSED: LocalDetailsClosed(); break;
        case WM_CLOSE_RESULT: CloseResult(wParam == 1); break;
        case WM_SESSION_TIMER: SessionTimerMessage(wParam == 1); break;
        case WM_OFFER_LOCAL: OfferLocalMail(); break;
        case WM_SYNC_CHANGED: SyncChanged(); break;
        case WM_QUEUED_WORK: RunQueuedWork(); break;
        case WM_CLOSE: FForm->Close(); break;
        case WM_SYSCOMMAND: WMSysCommand(wParam); break;
        default: break;
    }
}

void TMailerForm::BrowserCreated() {
    FBrowserPending = false;
    FBrowserReady = true;
    if (FClosing)
        CloseBrowserWindow();
    else
        ApplyStartUrl(FLoginWhenReady);
}

void TMailerForm::TitleChanged() {
    std::string title;
    {
        std::lock_guard lock(FTitleLock);
        title = FPendingTitle;
    }
    FForm->SetCaption(title.empty() ? FWindowCaption : FWindowCaption + kTitleJoiner + title);
}

void TMailerForm::SettingsRequired() {
    if (FClosing) return;
    if (FForm->Dialogs()) {
        if (!OpenSettings() && FPendingInstaller.empty()) FForm->Close();
        return;
    }
    if (!FOptions.Plugins.OpenSettingsDialog) {
        // Without a settings dialog the window can only say where the settings are made.
        ShowStatus(kChooseSettingsText);
        return;
    }
    const bool confirmed = FOptions.Plugins.OpenSettingsDialog(*this);
    if (!confirmed && FPendingInstaller.empty()) FForm->Close();
}

void TMailerForm::QueueSyncState(const std::string& packet) {
    std::lock_guard lock(FTitleLock);
    if (!packet.empty()) {
        if (!offline::ParseSyncPacket(FPendingSync, packet)) return;
    } else {
        if (FPendingSync.Status.empty() && !FPendingSync.HasMeta) return;
        FPendingSync = {};
    }
    if (FSyncQueued) return;  // the message on its way shows this packet too
    // Without a notification target nothing is posted, and the next packet tries again.
    FSyncQueued = FNotificationWindow.load() != 0;
    if (FSyncQueued) FForm->PostMessage(WM_SYNC_CHANGED);
}

void TMailerForm::SyncChanged() {
    offline::TSyncSnapshot snapshot;
    {
        std::lock_guard lock(FTitleLock);
        snapshot = FPendingSync;
        FSyncQueued = false;
    }
    if (FClosing || !FSyncBar) return;
    FSyncBar->Display(offline::DescribeSyncSnapshot(snapshot, offline::SystemSyncTextContext()));
}

void TMailerForm::SessionTimerMessage(bool run) {
    if (!FSessionTimer) return;
    FSessionTimer->SetEnabled(run && !FClosing);
}

// ---- Timers -----------------------------------------------------------------------------

void TMailerForm::PlacementTimer() { PlacementTimerTick(); }

void TMailerForm::CheckTimer() {
    // The first tick comes early; after it the check runs every 30 seconds.
    CheckConnectivity();
    if (FCheckTimer->Interval() != kCheckInterval) FCheckTimer->SetInterval(kCheckInterval);
    if (FUpdates) FUpdates->StartUpdateCheck();
}

bool TMailerForm::ShowUpdateDialog() {
    if (!FUpdates || !FUpdates->ShowUpdateDialog()) return false;
    FPendingInstaller = FUpdates->PendingInstaller();
    return !FPendingInstaller.empty();
}

// ---- Form events ------------------------------------------------------------------------

void TMailerForm::OnActivate() {
    // A display change seen while maximized or minimized is fitted once the window is back.
    if (FRecheckDisplay) SchedulePlacementSave(true);
    FormActivate();
}

void TMailerForm::OnClose() {
    try {
        SavePlacementNow(true);
    } catch (const std::exception& error) {
        FForm->MessageBox(platform::TMessageKind::mkWarning,
                          std::string("Polohu a velikost okna se nepodařilo uložit.\r\n") + error.what(),
                          platform::TMessageButtons::mbOk, platform::TMessageResult::mrOk);
    }
}

void TMailerForm::OnMovedOrResized() {
    // Saved once the window has been still for a moment.
    SchedulePlacementSave(false);
    // New message windows open on the monitor the window is on now.
    if (FOnline) RememberMonitor();
}

}  // namespace lorivan::main
