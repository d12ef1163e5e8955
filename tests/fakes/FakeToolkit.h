// A window toolkit for unit tests: the main form keeps its state in plain fields, posted
// messages wait in a queue until the test delivers them, and timers run on a virtual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Toolkit.h"
#include "tests/fakes/VirtualClock.h"

namespace lorivan::fakes {

using platform::IBrowserHost;
using platform::IFormEvents;
using platform::IMainForm;
using platform::IToolkit;
using platform::ISyncBar;
using platform::IWindowTimer;
using platform::NativeWindow;
using platform::TMessageButtons;
using platform::TMessageKind;
using platform::TMessageResult;
using platform::TQuestionDialog;
using platform::TRect;
using platform::TSyncBarView;

class TFakeMainForm;
class TFakeToolkit;

class TFakeTimer final : public IWindowTimer {
public:
    TFakeTimer(TFakeMainForm& owner, TVirtualClock& clock, int intervalMs, bool enabled,
               std::function<void()> onTimer);
    ~TFakeTimer() override;

    void SetInterval(int ms) override;
    int Interval() const override { return FInterval; }
    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return FEnabled; }

    // Order of creation on its form, from 0, so tests can name the timers they expect.
    int CreationIndex() const { return FCreationIndex; }
    int InitialInterval() const { return FInitialInterval; }
    bool InitiallyEnabled() const { return FInitiallyEnabled; }
    int Ticks() const { return FTicks; }
    // When the next tick is due on the virtual clock; nullopt while stopped.
    std::optional<std::uint64_t> NextTickAt() const;

private:
    friend class TFakeMainForm;
    void Schedule();
    void Unschedule();
    void Tick();
    void Detach();  // the form went first: the timer stops for good

    TFakeMainForm* FOwner;
    TVirtualClock& FClock;
    int FInterval;
    bool FEnabled = false;
    std::function<void()> FOnTimer;
    std::optional<TVirtualClock::TEventId> FEvent;
    std::uint64_t FDue = 0;
    int FCreationIndex;
    int FInitialInterval;
    bool FInitiallyEnabled;
    int FTicks = 0;
};

class TFakeBrowserHost final : public IBrowserHost {
public:
    TFakeBrowserHost(TFakeMainForm& owner, NativeWindow handle, bool clientAligned,
                     const TRect& bounds, bool visible);
    ~TFakeBrowserHost() override;

    NativeWindow Handle() override { return FHandle; }
    void SetVisible(bool visible) override { FVisible = visible; }
    bool Visible() const override { return FVisible; }
    TRect ClientRect() const override;
    void SetOnResize(std::function<void(const TRect&)> onResize) override {
        FOnResize = std::move(onResize);
    }

    bool ClientAligned() const { return FClientAligned; }
    TRect Bounds() const { return FBounds; }
    // Test side: the control changes size; the resize callback sees the new client rect.
    void Resize(int width, int height);

private:
    friend class TFakeMainForm;
    TFakeMainForm* FOwner;
    NativeWindow FHandle;
    bool FClientAligned;
    TRect FBounds;
    bool FVisible;
    std::function<void(const TRect&)> FOnResize;
};

// The sync status bar: it keeps every view it was given, so tests read what was shown.
class TFakeSyncBar final : public ISyncBar {
public:
    explicit TFakeSyncBar(TFakeMainForm& owner) : FOwner(&owner) {}
    ~TFakeSyncBar() override;

    void Display(const TSyncBarView& view) override;
    const TSyncBarView& View() const override { return FView; }
    bool Visible() const override { return !FView.State.empty(); }
    void SetHeight(int pixels) override { FHeight = pixels; }
    int Height() const override { return FHeight; }
    void SetOnClick(std::function<void()> onClick) override { FOnClick = std::move(onClick); }
    void SetMenu(std::vector<platform::TMenuEntry> entries, std::function<void(intptr_t)> onCommand) override {
        FMenu = std::move(entries);
        FOnCommand = std::move(onCommand);
    }

    // Test side: the menu's entries, and choosing one of them (false when there is none).
    const std::vector<platform::TMenuEntry>& Menu() const { return FMenu; }
    bool ChooseCommand(intptr_t command) {
        for (const auto& entry : FMenu)
            if (entry.Command == command && FOnCommand) {
                FOnCommand(command);
                return true;
            }
        return false;
    }
    // Test side: every Display call in order, and a click on the bar.
    const std::vector<TSyncBarView>& Displays() const { return FDisplays; }
    void Click() {
        if (FOnClick) FOnClick();
    }

private:
    friend class TFakeMainForm;
    TFakeMainForm* FOwner;
    TSyncBarView FView;
    std::vector<TSyncBarView> FDisplays;
    std::vector<platform::TMenuEntry> FMenu;
    std::function<void(intptr_t)> FOnCommand;
    int FHeight = 0;
    std::function<void()> FOnClick;
};

struct TPostedMessage {
    uint32_t Message = 0;
    intptr_t WParam = 0;
    intptr_t LParam = 0;
    bool operator==(const TPostedMessage&) const = default;
};

struct TShownMessageBox {
    TMessageKind Kind;
    std::string Text;
    TMessageButtons Buttons;
    TMessageResult DefaultButton;
    TMessageResult Answer;
    std::string Caption;  // empty: the application title
};

// A question the form asked, with the answer it got.
struct TShownQuestion {
    TQuestionDialog Question;
    TMessageResult Answer;
};

// A save dialog the form showed: a file under a suggested name, or a folder.
struct TShownSaveDialog {
    bool Folder = false;
    std::string Name;
    std::string Answer;
};

class TFakeMainForm final : public IMainForm {
public:
    TFakeMainForm(TFakeToolkit& toolkit, TVirtualClock& clock, IFormEvents& events,
                  int clientWidth, int clientHeight, int minWidth, int minHeight,
                  std::string caption);
    ~TFakeMainForm() override;

    // IMainForm
    void SetCaption(const std::string& caption) override;
    std::string Caption() const override { return FCaption; }
    int Dpi() const override { return FDpi; }
    NativeWindow Handle() override { return FHandle; }
    void PostMessage(uint32_t message, intptr_t wParam = 0, intptr_t lParam = 0) override;
    std::unique_ptr<IWindowTimer> CreateTimer(int intervalMs, bool enabled,
                                              std::function<void()> onTimer) override;
    void SetStatusText(const std::string& text) override { FStatusText = text; }
    std::string StatusText() const override { return FStatusText; }
    void SetStatusVisible(bool visible) override;
    bool StatusVisible() const override { return FStatusVisible; }
    std::unique_ptr<ISyncBar> CreateSyncBar() override;
    std::unique_ptr<IBrowserHost> CreateBrowserHost(bool clientAligned, const TRect& bounds,
                                                    bool visible) override;
    TMessageResult MessageBox(TMessageKind kind, const std::string& text,
                              TMessageButtons buttons, TMessageResult defaultButton,
                              const std::string& caption = {}) override;
    TMessageResult AskQuestion(const TQuestionDialog& question) override;
    std::string ChooseSaveFile(const std::string& name) override;
    std::string ChooseSaveFolder() override;
    TRect Bounds() const override { return FBounds; }
    void SetBounds(const TRect& bounds) override { FBounds = bounds; }
    bool Maximized() const override { return FMaximized; }
    void SetMaximized(bool maximized) override { FMaximized = maximized; }
    void Show() override;
    void Hide() override { FVisible = false; }
    bool Visible() const override { return FVisible; }
    void Close() override;
    platform::IDialogHost* Dialogs() override { return FDialogs; }
    bool Minimized() const override { return FMinimized; }
    std::vector<platform::TMonitor> Monitors() const override { return FMonitors; }
    // Test side: the monitors there are, and the window minimized (by the user).
    void SetMonitors(std::vector<platform::TMonitor> monitors) { FMonitors = std::move(monitors); }
    void SetMinimized(bool minimized) { FMinimized = minimized; }
    void ChangeDisplays() { FEvents.OnDisplayChange(); }
    // Test side: the dialogs the form opens (tests/fakes/FakeDialogs.h); none by default.
    void SetDialogs(platform::IDialogHost* dialogs) { FDialogs = dialogs; }

    // Test side: posted messages.
    // Delivers queued messages one by one, including those posted while delivering, until
    // the queue is empty (or the form has closed). Returns how many were delivered.
    int DeliverPostedMessages();
    bool DeliverNextPostedMessage();
    std::vector<TPostedMessage> PendingMessages() const;
    // Every message ever posted, in order, delivered or not.
    std::vector<TPostedMessage> PostedHistory() const;
    int CountPosted(uint32_t message) const;

    // Test side: message boxes. Answers are used in order; without one the default button
    // is the answer (as if the user pressed Enter).
    void QueueAnswer(TMessageResult answer) { FAnswers.push_back(answer); }
    void SetMessageBoxHandler(std::function<TMessageResult(const TShownMessageBox&)> handler) {
        FMessageBoxHandler = std::move(handler);
    }
    const std::vector<TShownMessageBox>& MessageBoxes() const { return FMessageBoxes; }
    // Questions take their answers from the same queue; without one, the question handler
    // answers, else the default button does.
    void SetQuestionHandler(std::function<TMessageResult(const TQuestionDialog&)> handler) {
        FQuestionHandler = std::move(handler);
    }
    const std::vector<TShownQuestion>& Questions() const { return FQuestions; }

    // Test side: save dialogs. Answers are used in order; without one the user cancels.
    void QueueSaveAnswer(std::string path) { FSaveAnswers.push_back(std::move(path)); }
    const std::vector<TShownSaveDialog>& SaveDialogs() const { return FSaveDialogs; }

    // Test side: timers, hosts and window state.
    std::vector<TFakeTimer*> Timers() const { return FTimers; }
    int TimersCreated() const { return FTimersCreated; }
    std::vector<TFakeBrowserHost*> Hosts() const { return FHosts; }
    int HostsCreated() const { return FHostsCreated; }
    int HostsDestroyed() const { return FHostsDestroyed; }
    // The form's sync status bar while it exists.
    TFakeSyncBar* SyncBar() const { return FSyncBar; }
    void SetDpi(int dpi) { FDpi = dpi; }
    int ClientWidth() const { return FClientWidth; }
    int ClientHeight() const { return FClientHeight; }
    int MinWidth() const { return FMinWidth; }
    int MinHeight() const { return FMinHeight; }
    const std::vector<std::string>& CaptionHistory() const { return FCaptionHistory; }
    // How often the status label was shown (brought to the front) while hidden or visible.
    int StatusShowCount() const { return FStatusShowCount; }
    bool Closed() const { return FClosed; }
    int CloseRequests() const { return FCloseRequests; }
    // The user presses the close box: the owner may take it; otherwise the form is closed.
    void PressCloseBox();
    void Activate() { FEvents.OnActivate(); }
    // The form changes size: client-aligned hosts follow, and the owner hears of it.
    void ResizeClient(int width, int height);

private:
    friend class TFakeTimer;
    friend class TFakeBrowserHost;
    friend class TFakeSyncBar;
    void Forget(TFakeTimer* timer);
    void Forget(TFakeBrowserHost* host);

    TFakeToolkit& FToolkit;
    TVirtualClock& FClock;
    IFormEvents& FEvents;
    int FClientWidth, FClientHeight, FMinWidth, FMinHeight;
    std::string FCaption;
    std::vector<std::string> FCaptionHistory;
    int FDpi = 96;
    NativeWindow FHandle;
    std::string FStatusText;
    bool FStatusVisible = false;
    int FStatusShowCount = 0;
    mutable std::mutex FQueueLock;  // PostMessage may come from any thread
    std::deque<TPostedMessage> FQueue;
    std::vector<TPostedMessage> FHistory;
    std::deque<TMessageResult> FAnswers;
    std::function<TMessageResult(const TShownMessageBox&)> FMessageBoxHandler;
    std::vector<TShownMessageBox> FMessageBoxes;
    std::function<TMessageResult(const TQuestionDialog&)> FQuestionHandler;
    std::vector<TShownQuestion> FQuestions;
    std::deque<std::string> FSaveAnswers;
    std::vector<TShownSaveDialog> FSaveDialogs;
    std::vector<TFakeTimer*> FTimers;
    int FTimersCreated = 0;
    std::vector<TFakeBrowserHost*> FHosts;
    int FHostsCreated = 0, FHostsDestroyed = 0;
    TFakeSyncBar* FSyncBar = nullptr;
    platform::IDialogHost* FDialogs = nullptr;
    std::vector<platform::TMonitor> FMonitors;
    bool FMinimized = false;
    TRect FBounds;
    bool FMaximized = false;
    bool FVisible = false;
    bool FClosed = false;
    int FCloseRequests = 0;
};

class TFakeToolkit final : public IToolkit {
public:
    explicit TFakeToolkit(TVirtualClock& clock) : FClock(clock) {}

    std::unique_ptr<IMainForm> CreateMainForm(IFormEvents& events, int clientWidth,
                                              int clientHeight, int minWidth, int minHeight,
                                              const std::string& caption) override;
    // Without a loop of the test's own: delivers posted messages until the form has closed
    // or nothing is left to deliver.
    int Run() override;
    void SetApplicationTitle(const std::string& title) override { FApplicationTitle = title; }

    void SetRunLoop(std::function<int(TFakeToolkit&)> loop) { FRunLoop = std::move(loop); }
    // The DPI of forms created from now on (the monitor the window opens on).
    void SetFormDpi(int dpi) { FFormDpi = dpi; }
    // The monitors the next form sees from its creation on.
    void SetFormMonitors(std::vector<platform::TMonitor> monitors) { FFormMonitors = std::move(monitors); }
    TFakeMainForm* Form() const { return FForm; }
    int FormsCreated() const { return FFormsCreated; }
    int RunCount() const { return FRunCount; }
    const std::string& ApplicationTitle() const { return FApplicationTitle; }
    TVirtualClock& Clock() { return FClock; }
    int AdvanceBy(std::uint64_t ms) { return FClock.AdvanceBy(ms); }
    NativeWindow NewWindowHandle() { return FNextHandle++; }

private:
    friend class TFakeMainForm;
    TVirtualClock& FClock;
    TFakeMainForm* FForm = nullptr;
    int FFormsCreated = 0;
    int FRunCount = 0;
    std::string FApplicationTitle;
    std::function<int(TFakeToolkit&)> FRunLoop;
    int FFormDpi = 96;
    std::vector<platform::TMonitor> FFormMonitors;
    NativeWindow FNextHandle = 0x400001;
};

}  // namespace lorivan::fakes
