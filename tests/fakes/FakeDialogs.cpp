/*
 * Runs dialogs without a window system: showing one is a plain nested call to the host's handler,
 * which works the controls and ends the dialog through EndModal. The answer queues, the record of
 * message boxes and the list of open dialogs live in the host, and its dialogs reach them by
 * reference. Timers are events on the host's clock that schedule their own successor.
 */
#include "tests/fakes/FakeDialogs.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace lorivan::fakes {

using platform::TModalResult;

namespace {

// A dialog's timer on the virtual clock: it ticks every interval while enabled.
class TFakeDialogTimer final : public platform::IWindowTimer {
public:
    TFakeDialogTimer(TVirtualClock& clock, int intervalMs, bool enabled, std::function<void()> onTimer)
        : FClock(clock), FInterval(intervalMs), FOnTimer(std::move(onTimer)) {
        SetEnabled(enabled);
    }
    // The scheduled event captures this timer, so it has to be cancelled before the timer goes.
    ~TFakeDialogTimer() override { Stop(); }
    void SetInterval(int ms) override {
        FInterval = ms;
        // Restarts the whole wait: going from 1000 to 200 while enabled puts the next tick 200 ms
        // from now.
        if (FEnabled) Start();
    }
    int Interval() const override { return FInterval; }
    void SetEnabled(bool enabled) override {
        FEnabled = enabled;
        if (enabled)
            Start();
        else
            Stop();
    }
    bool Enabled() const override { return FEnabled; }

private:
    void Start() {
        // Keeps at most one event pending; a second would tick twice, and the id of the first
        // would be lost.
        Stop();
        // An interval of zero or less counts as 1 ms, so each tick lies later than the one before.
        FEvent = FClock.ScheduleIn(static_cast<std::uint64_t>(std::max(FInterval, 1)), [this] {
            // This event has fired, so its id is dropped before Start would try to cancel it.
            FEvent.reset();
            Start();  // the next tick first, so that the handler may stop it
            if (FOnTimer) FOnTimer();
        });
    }
    void Stop() {
        if (FEvent) FClock.Cancel(*FEvent);
        FEvent.reset();
    }
    TVirtualClock& FClock;
    int FInterval;
    bool FEnabled = false;
    std::function<void()> FOnTimer;
    std::optional<TVirtualClock::TEventId> FEvent;
};

}  // namespace

TFakeControl::TFakeControl(const platform::TControlDesign& design)
    : FDesign(design), FText(design.Text), FEnabled(design.Enabled), FVisible(design.Visible),
      FItems(design.Items) {
    // Pages start on the first one, while other kinds start with nothing chosen, at -1.
    if (design.Kind == platform::TControlKind::ckPages) FIndex = 0;
}

void TFakeControl::SetIndex(int index) {
    // With three items 0 to 2 are kept, and 3 or -2 becomes -1. The cast keeps the comparison
    // signed, otherwise -1 would count as a huge number.
    FIndex = index >= -1 && index < static_cast<int>(FItems.size()) ? index : -1;
}

bool TFakeControl::PageEnabled(int page) const {
    const auto it = FPageEnabled.find(page);
    // A page never set either way counts as enabled.
    return it == FPageEnabled.end() || it->second;
}

std::string TFakeControl::FitPath(const std::string& path, int width) const {
    // For example, width 70 fits 10: a path of 20 keeps 9, the first 4 and the last 5, around the
    // ellipsis. Below 4 the ellipsis stands alone.
    const std::size_t fits = static_cast<std::size_t>(std::max(width, 0) / 7);
    if (path.size() <= fits) return path;
    if (fits < 4) return "\u2026";
    const std::size_t keep = fits - 1, head = keep / 2;
    return path.substr(0, head) + "\u2026" + path.substr(path.size() - (keep - head));
}

bool TFakeControl::Click() {
    if (!FEnabled || !FVisible) return false;
    if (FOnClick) FOnClick();
    // Tells that the control took the click, even when no handler is set.
    return true;
}

void TFakeControl::Choose(int index) {
    if (FDesign.Kind == platform::TControlKind::ckPages && !PageEnabled(index)) return;
    SetIndex(index);
    // Choosing a page runs the handler; in other kinds a choice just moves the index.
    if (FDesign.Kind == platform::TControlKind::ckPages && FOnClick) FOnClick();
}

TFakeDialog::TFakeDialog(TFakeDialogHost& host, TFakeDialog* parent, const platform::TDialogDesign& design)
    : FHost(host), FParent(parent), FDesign(design) {}

TFakeDialog::~TFakeDialog() {
    // Covers a dialog whose ShowModal was left by an exception and so never took itself off the
    // list.
    auto& open = FHost.FOpenDialogs;
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
}

std::unique_ptr<platform::IDialogWindow> TFakeDialog::CreateDialog(const platform::TDialogDesign& design) {
    ++FHost.FCreated;
    return std::make_unique<TFakeDialog>(FHost, this, design);
}

platform::IDialogControl& TFakeDialog::Add(const platform::TControlDesign& design) {
    // Lookups return the first match, so a second control of the same name could never be reached.
    if (Find(design.Name)) throw std::logic_error("two controls named " + design.Name);
    FControls.push_back(std::make_unique<TFakeControl>(design));
    return *FControls.back();
}

platform::IDialogControl* TFakeDialog::Find(const std::string& name) {
    for (auto& control : FControls)
        if (control->Name() == name) return control.get();
    return nullptr;
}

TFakeControl& TFakeDialog::Control(const std::string& name) {
    for (auto& control : FControls)
        if (control->Name() == name) return *control;
    // Unlike Find, a wrong name ends the test here instead of giving null.
    throw std::logic_error("no control " + name);
}

std::unique_ptr<platform::IWindowTimer> TFakeDialog::CreateTimer(int intervalMs, bool enabled,
                                                                 std::function<void()> onTimer) {
    return std::make_unique<TFakeDialogTimer>(FHost.FClock, intervalMs, enabled, std::move(onTimer));
}

platform::TMessageResult TFakeDialog::MessageBox(platform::TMessageKind kind, const std::string& text,
                                                 platform::TMessageButtons buttons,
                                                 platform::TMessageResult defaultButton) {
    // The last two fields are the default button and the answer, which a queued answer then
    // replaces.
    TFakeDialogBox box{kind, text, buttons, defaultButton, defaultButton};
    if (!FHost.FAnswers.empty()) {
        box.Answer = FHost.FAnswers.front();
        FHost.FAnswers.pop_front();
    }
    FHost.FBoxes.push_back(box);
    return box.Answer;
}

std::string TFakeDialog::PickFolder(const std::string& title, const std::string& startFolder) {
    // Recorded before the queue is looked at, so a cancelled pick is on record too.
    FPickerTitles.push_back(title);
    FPickerStarts.push_back(startFolder);
    if (FHost.FFolders.empty()) return {};
    std::string folder = FHost.FFolders.front();
    FHost.FFolders.pop_front();
    return folder;
}

std::string TFakeDialog::ChooseSaveFile(const platform::TSaveFileDialog& dialog) {
    FSaveDialogs.push_back(dialog);
    if (FHost.FSavePaths.empty()) return {};
    std::string path = FHost.FSavePaths.front();
    FHost.FSavePaths.pop_front();
    return path;
}

platform::TModalResult TFakeDialog::ShowModal() {
    // Must come before the handler runs, because EndModal ignores a dialog that is not open.
    FOpen = true;
    FResult = TModalResult::mrNone;
    FHost.FOpenDialogs.push_back(this);
    if (FHost.FModal) FHost.FModal(*this);
    // The handler returned without ending the dialog; the close query may still refuse, and the
    // result then stays mrNone.
    if (FOpen) PressClose();
    auto& open = FHost.FOpenDialogs;
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
    FOpen = false;
    return FResult;
}

void TFakeDialog::EndModal(platform::TModalResult result) {
    if (!FOpen) return;
    // A refusal leaves both the dialog and its result as they were, whichever result was asked
    // for.
    if (FCanClose && !FCanClose()) return;
    FResult = result;
    FOpen = false;
}

bool TFakeDialog::PressClose() {
    EndModal(TModalResult::mrCancel);
    // True as well for a dialog that was already closed.
    return !FOpen;
}

std::unique_ptr<platform::IDialogWindow> TFakeDialogHost::CreateDialog(const platform::TDialogDesign& design) {
    ++FCreated;
    // No parent marks a dialog made by the host itself; one made from another dialog gets that
    // dialog as its parent.
    return std::make_unique<TFakeDialog>(*this, nullptr, design);
}

}  // namespace lorivan::fakes
