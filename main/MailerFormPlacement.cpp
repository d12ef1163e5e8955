// TMailerForm: the window reopens where the user left it, fitted onto the monitors there are
// now, and saves its placement shortly after every move or resize and when it closes.
#include "main/MailerForm.h"
#include "settings/WindowBounds.h"

namespace lorivan::main {

namespace {

struct TMonitors {
    std::vector<settings::TMonitorArea> Areas;
    int Primary = 0;
};

TMonitors MonitorsOf(const platform::IMainForm& form) {
    TMonitors out;
    for (const auto& monitor : form.Monitors()) {
        if (monitor.Primary) out.Primary = static_cast<int>(out.Areas.size());
        out.Areas.push_back({monitor.Monitor, monitor.Work});
    }
    return out;
}

}  // namespace

void TMailerForm::RestorePlacement() {
    if (FOptions.Plugins.RestorePlacement) {
        FOptions.Plugins.RestorePlacement(*FForm);
        return;
    }
    const TMonitors monitors = MonitorsOf(*FForm);
    settings::TWindowPlacement stored;
    platform::TRect bounds = FForm->Bounds();
    if (settings::LoadWindowPlacement(*FOptions.Platform.Registry, stored)) {
        const platform::TRect normal{stored.Left, stored.Top, stored.Right - stored.Left, stored.Bottom - stored.Top};
        bounds = settings::FitWindowBounds(normal, true, kMinWidth, kMinHeight, monitors.Areas, monitors.Primary);
        FRestoreMaximized = stored.ShowCommand == settings::kShowMaximized;
    } else {
        if (!monitors.Areas.empty()) {
            const platform::TRect& work = monitors.Areas[static_cast<std::size_t>(monitors.Primary)].Work;
            bounds.X = work.X + (work.Width - bounds.Width) / 2;
            bounds.Y = work.Y + (work.Height - bounds.Height) / 2;
        }
        bounds = settings::FitWindowBounds(bounds, false, kMinWidth, kMinHeight, monitors.Areas, monitors.Primary);
        FRestoreMaximized = false;
    }
    FForm->SetBounds(bounds);
}

void TMailerForm::OnShow() {
    if (!FRestoreMaximized) return;
    FRestoreMaximized = false;
    FForm->SetMaximized(true);
}

void TMailerForm::OnDisplayChange() { SchedulePlacementSave(true); }

void TMailerForm::SchedulePlacementSave(bool recheck) {
    if (!FPlacementTimer || FClosing) return;
    FRecheckDisplay = FRecheckDisplay || recheck;
    FPlacementTimer->SetEnabled(false);
    FPlacementTimer->SetEnabled(true);  // restarts the interval
}

void TMailerForm::PlacementTimerTick() {
    if (!FPlacementTimer) return;
    FPlacementTimer->SetEnabled(false);
    if (FOptions.Plugins.SavePlacement) {
        FOptions.Plugins.SavePlacement(*FForm);
        return;
    }
    if (!FForm->Visible() || FClosing) return;
    if (FRecheckDisplay && !FForm->Minimized() && !FForm->Maximized()) {
        FRecheckDisplay = false;
        const TMonitors monitors = MonitorsOf(*FForm);
        const platform::TRect current = FForm->Bounds();
        const platform::TRect fitted =
            settings::FitWindowBounds(current, false, kMinWidth, kMinHeight, monitors.Areas, monitors.Primary);
        if (!(fitted == current)) FForm->SetBounds(fitted);
    }
    try {
        SavePlacementNow();
    } catch (const std::exception&) {
        // The next move tries again.
    }
}

void TMailerForm::SavePlacementNow(bool closing) {
    if (!FPlacementTimer) return;
    if (FOptions.Plugins.SavePlacement) {
        FOptions.Plugins.SavePlacement(*FForm);
        return;
    }
    // A closing window may already be on its way out of sight; a hidden one saved before.
    if (closing ? FLocalHidden : !FForm->Visible()) return;
    // While maximized (or minimized from there) the bounds are the normal rectangle the
    // window returns to; they are kept in workspace coordinates of their monitor.
    platform::TRect normal = FForm->Bounds();
    for (const auto& monitor : FForm->Monitors()) {
        const auto& m = monitor.Monitor;
        if (normal.X + normal.Width / 2 >= m.X && normal.X + normal.Width / 2 < m.X + m.Width &&
            normal.Y + normal.Height / 2 >= m.Y && normal.Y + normal.Height / 2 < m.Y + m.Height) {
            normal.X -= monitor.Work.X - m.X;
            normal.Y -= monitor.Work.Y - m.Y;
            break;
        }
    }
    settings::TWindowPlacement placement;
    placement.ShowCommand = FForm->Maximized() ? settings::kShowMaximized : settings::kShowNormal;
    placement.Left = normal.X;
    placement.Top = normal.Y;
    placement.Right = normal.X + normal.Width;
    placement.Bottom = normal.Y + normal.Height;
    settings::SaveWindowPlacement(*FOptions.Platform.Registry, placement);
}

}  // namespace lorivan::main
