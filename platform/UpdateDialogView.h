// The update dialog's window as its logic drives it: labels, progress, buttons, the poll
// timer and the modal run. The toolkit builds the controls; update/ decides what they show.
#pragma once

#include <functional>
#include <string>

namespace lorivan::platform {

// What the window reports to the logic (window thread).
struct TUpdateDialogEvents {
    std::function<void()> Install;      // the "Aktualizovat" button
    std::function<void()> Poll;         // every 100 ms while the poll timer runs
    std::function<bool()> CloseQuery;   // Esc, "Nyní ne" and the close box: false keeps it open
};

class IUpdateDialogView {
public:
    virtual ~IUpdateDialogView() = default;
    virtual void SetEvents(TUpdateDialogEvents events) = 0;
    virtual void SetInstalledText(const std::string& text) = 0;
    // The online label and its hint (tooltip); an empty hint shows none.
    virtual void SetOnlineText(const std::string& text, const std::string& hint) = 0;
    virtual void SetStatus(bool visible, const std::string& text) = 0;
    virtual void SetProgress(bool visible, int percent) = 0;
    virtual void SetInstallEnabled(bool enabled) = 0;
    virtual void SetCancelEnabled(bool enabled) = 0;
    virtual void SetPollTimer(bool enabled) = 0;
    // An error message box owned by the dialog, captioned like it.
    virtual void ShowError(const std::string& text) = 0;
    // Ends the modal run without asking CloseQuery: OK (installer ready) or cancel.
    virtual void EndModal(bool ok) = 0;
    // Shows the dialog modally; true when it ended with OK.
    virtual bool RunModal() = 0;
};

}  // namespace lorivan::platform
