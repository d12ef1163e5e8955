// The window toolkit seam: the main form, its posted messages, timers and message boxes.
//
// Everything here runs on the window thread except IMainForm::PostMessage, which any
// thread may call; the posted message is handled later on the window thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace lorivan::platform {

class IDialogHost;  // platform/Dialogs.h

class IWindowTimer {
public:
    virtual ~IWindowTimer() = default;
    virtual void SetInterval(int ms) = 0;
    virtual int Interval() const = 0;
    virtual void SetEnabled(bool enabled) = 0;  // enabling (re)starts the interval
    virtual bool Enabled() const = 0;
};

enum class TMessageKind { mkWarning, mkError, mkConfirmation, mkInformation };
enum class TMessageButtons { mbOk, mbYesNo };
enum class TMessageResult { mrOk, mrYes, mrNo, mrCancel };

// A modal question with its own caption and button captions, centred on the form: Yes is
// the first button, No the second. Both buttons are ButtonWidth pixels wide (at 96 dpi),
// Yes left of the middle of the client area by ButtonGap + ButtonWidth, No right of it by
// ButtonGap, so the pair sits centred whatever the texts.
struct TQuestionDialog {
    std::string Caption;
    std::string Text;
    std::string YesCaption;
    std::string NoCaption;
    TMessageResult DefaultButton = TMessageResult::mrNo;
    int ButtonWidth = 163;
    int ButtonGap = 5;
};

// A child control of the form that hosts a browser's native window.
class IBrowserHost {
public:
    virtual ~IBrowserHost() = default;
    virtual NativeWindow Handle() = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual bool Visible() const = 0;
    virtual TRect ClientRect() const = 0;
    // Called with the new client rectangle whenever the host is resized.
    virtual void SetOnResize(std::function<void(const TRect&)> onResize) = 0;
};

// What the sync status bar shows: its texts and the dot's colour (0xRRGGBB). The bar lays
// them out and paints them itself; an empty State hides it.
struct TSyncBarView {
    std::string State, Detail, Time, ShortTime;
    std::string Hint;  // lines joined by CR LF
    uint32_t Dot = 0;
    bool operator==(const TSyncBarView&) const = default;
};

// One entry of a command menu: its identifier and its text.
struct TMenuEntry {
    intptr_t Command = 0;
    std::string Text;
    bool operator==(const TMenuEntry&) const = default;
};

// The thin bar along the bottom edge of the form. While it is shown, the client-aligned
// controls end above it.
class ISyncBar {
public:
    virtual ~ISyncBar() = default;
    virtual void Display(const TSyncBarView& view) = 0;
    virtual const TSyncBarView& View() const = 0;
    virtual bool Visible() const = 0;
    virtual void SetHeight(int pixels) = 0;
    virtual int Height() const = 0;
    virtual void SetOnClick(std::function<void()> onClick) = 0;
    // The window's commands, reached from a small menu button at the bar's right end and from
    // its context menu; a chosen entry calls `onCommand` with its identifier. While it has
    // entries the bar stays shown, also without a state.
    virtual void SetMenu(std::vector<TMenuEntry> entries, std::function<void(intptr_t)> onCommand) {
        (void)entries, (void)onCommand;
    }
};

// What the form reports to its owner, on the window thread.
class IFormEvents {
public:
    virtual ~IFormEvents() = default;
    virtual void OnMessage(uint32_t message, intptr_t wParam, intptr_t lParam) = 0;
    // Return false to keep the window open.
    virtual bool OnCloseQuery() { return true; }
    // The user pressed the window's close box (the window system's close request, not
    // IMainForm::Close). Return true when handled here: the close then goes no further.
    virtual bool OnCloseBox() { return false; }
    virtual void OnActivate() {}
    virtual void OnShow() {}
    virtual void OnClose() {}
    virtual void OnMovedOrResized() {}
    // Monitors were added or removed, or a work area changed.
    virtual void OnDisplayChange() {}
};

// One monitor: its whole area and its work area (without panels), in screen coordinates.
struct TMonitor {
    TRect Monitor;
    TRect Work;
    bool Primary = false;
};

class IMainForm {
public:
    virtual ~IMainForm() = default;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual std::string Caption() const = 0;
    virtual int Dpi() const = 0;
    virtual NativeWindow Handle() = 0;

    // Thread-safe: queues the message for the window thread.
    virtual void PostMessage(uint32_t message, intptr_t wParam = 0, intptr_t lParam = 0) = 0;

    virtual std::unique_ptr<IWindowTimer> CreateTimer(int intervalMs, bool enabled,
                                                      std::function<void()> onTimer) = 0;

    // The client-aligned, centred, word-wrapped status label.
    virtual void SetStatusText(const std::string& text) = 0;
    virtual std::string StatusText() const = 0;
    virtual void SetStatusVisible(bool visible) = 0;
    virtual bool StatusVisible() const = 0;

    // The form's sync status bar, hidden until it displays a view.
    virtual std::unique_ptr<ISyncBar> CreateSyncBar() = 0;

    // A browser host control: client-aligned when `clientAligned`, else at `bounds`.
    virtual std::unique_ptr<IBrowserHost> CreateBrowserHost(bool clientAligned,
                                                            const TRect& bounds,
                                                            bool visible) = 0;

    // `caption` empty: the application title.
    virtual TMessageResult MessageBox(TMessageKind kind, const std::string& text,
                                      TMessageButtons buttons, TMessageResult defaultButton,
                                      const std::string& caption = {}) = 0;
    // Shows the question (question icon) and returns mrYes or mrNo; closing it answers No.
    virtual TMessageResult AskQuestion(const TQuestionDialog& question) = 0;

    // Modal save dialogs: the path the user chose for a file suggested as `name` (the dialog
    // confirms replacing an existing file), or the folder chosen for several files; empty
    // when the user cancelled.
    virtual std::string ChooseSaveFile(const std::string& name) = 0;
    virtual std::string ChooseSaveFolder() = 0;

    virtual TRect Bounds() const = 0;
    virtual void SetBounds(const TRect& bounds) = 0;
    virtual bool Maximized() const = 0;
    virtual void SetMaximized(bool maximized) = 0;
    virtual bool Minimized() const { return false; }
    // The monitors in the system's order; empty where the toolkit cannot tell.
    virtual std::vector<TMonitor> Monitors() const { return {}; }
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual bool Visible() const = 0;
    // Asks to close: OnCloseQuery decides.
    virtual void Close() = 0;

    // Modal dialogs owned by the form (platform/Dialogs.h); null where the toolkit has none.
    virtual IDialogHost* Dialogs() { return nullptr; }
};

class IToolkit {
public:
    virtual ~IToolkit() = default;
    virtual std::unique_ptr<IMainForm> CreateMainForm(IFormEvents& events, int clientWidth,
                                                      int clientHeight, int minWidth,
                                                      int minHeight,
                                                      const std::string& caption) = 0;
    // Runs the window thread's loop until the main form has closed.
    virtual int Run() = 0;
    virtual void SetApplicationTitle(const std::string& title) = 0;
    // Any thread: runs `work` on the window thread, after what is queued there already.
    // Where the toolkit has no loop of its own, the work runs at once on the caller's thread.
    virtual void QueueToMain(std::function<void()> work) { work(); }
};

}  // namespace lorivan::platform
