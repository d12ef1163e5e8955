// TSyncDiagnosticsForm: why the local mail is not complete. It asks the store for its report
// through the hub's maintenance request, shows it on five tabs, re-queues unavailable items
// and exports the store's anonymised report unchanged.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dialogs/Formats.h"
#include "offline/DataFolder.h"
#include "platform/Dialogs.h"

namespace lorivan::dialogs {

struct TDiagnosticsEnvironment {
    TNumberFormat Format = UserNumberFormat();
    // The local time the export's file name is made of; empty: the system clock.
    std::function<std::time_t()> Now;
};

class TSyncDiagnosticsForm {
public:
    TSyncDiagnosticsForm(platform::IDialogHost& owner, TDiagnosticsEnvironment environment = {});
    ~TSyncDiagnosticsForm();
    TSyncDiagnosticsForm(const TSyncDiagnosticsForm&) = delete;
    TSyncDiagnosticsForm& operator=(const TSyncDiagnosticsForm&) = delete;

    platform::IDialogWindow& Window() { return *FWindow; }
    platform::IDialogControl& Control(const std::string& name);

    // Keeps both and asks for the report at once.
    void Connect(offline::TRequestMaintenance request, std::function<void()> resume);
    // Writes the held report as UTF-8 (no byte-order mark); false when nothing is held or the
    // file cannot be written.
    bool WriteReport(const std::string& fileName);
    // "Lorivan-diagnostika-yyyymmdd-hhnnss.json" for a local time.
    static std::string ExportName(std::time_t when);

    platform::TModalResult ShowModal() { return FWindow->ShowModal(); }

    const std::string& HeldReport() const { return FExport; }
    bool Requesting() const { return static_cast<bool>(FRead); }

private:
    void SendCommand(const std::string& command);
    void PollTimer();
    void ShowReport(const std::string& text);
    void ExportClick();
    bool CheckClose() const { return !(FRead && FRetrying); }
    void SetStatus(const std::string& text);

    TDiagnosticsEnvironment FEnvironment;
    std::unique_ptr<platform::IDialogWindow> FWindow;
    std::unique_ptr<platform::IWindowTimer> FPoll;
    offline::TRequestMaintenance FRequest;
    offline::TMaintenanceReader FRead;
    std::function<void()> FResume;
    std::string FExport;
    bool FRetrying = false;
};

}  // namespace lorivan::dialogs
