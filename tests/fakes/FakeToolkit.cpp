/*
 * Backs the toolkit interfaces with plain state that a test can drive and inspect. The toolkit
 * hands ownership of each form to the caller, and the form does the same with its timers, hosts
 * and sync bar; both keep raw pointers for the test side, which destructors clear from either end.
 * Posted messages travel from PostMessage through a locked queue to IFormEvents::OnMessage when
 * the test or Run delivers them. Timer ticks come from events booked on the shared virtual clock,
 * and dialogs return scripted answers at once and record what was shown.
 */
#include "tests/fakes/FakeToolkit.h"

#include <algorithm>
#include <stdexcept>

namespace lorivan::fakes {

namespace {
// A message loop that keeps posting to itself is a fault of the code under test.
constexpr int kMaxDeliveriesPerCall = 100000;
}  // namespace

// ---- TFakeTimer -------------------------------------------------------------------------

TFakeTimer::TFakeTimer(TFakeMainForm& owner, TVirtualClock& clock, int intervalMs, bool enabled,
                       std::function<void()> onTimer)
    : FOwner(&owner),
      FClock(clock),
      FInterval(intervalMs),
      FOnTimer(std::move(onTimer)),
      FCreationIndex(owner.FTimersCreated++),
      FInitialInterval(intervalMs),
      FInitiallyEnabled(enabled) {
    // Registers before enabling; SetEnabled does nothing without an owner, and an enabled timer
    // books its first tick here.
    owner.FTimers.push_back(this);
    SetEnabled(enabled);
}

TFakeTimer::~TFakeTimer() {
    Unschedule();
    if (FOwner) FOwner->Forget(this);
}

// Called from the form's destructor. With FEnabled false and no owner, neither SetInterval nor
// SetEnabled can book another tick.
void TFakeTimer::Detach() {
    Unschedule();
    FEnabled = false;
    FOwner = nullptr;
}

// The wait starts over from the current time: a 250 ms timer started at 1000 is due at 1250, but
// SetInterval(100) at 1200 moves that to 1300.
void TFakeTimer::SetInterval(int ms) {
    FInterval = ms;
    if (FEnabled) Schedule();  // a running timer restarts with the new interval
}

void TFakeTimer::SetEnabled(bool enabled) {
    if (!FOwner) return;
    FEnabled = enabled;
    if (enabled)
        Schedule();
    else
        Unschedule();
}

std::optional<std::uint64_t> TFakeTimer::NextTickAt() const {
    if (!FEvent) return std::nullopt;
    return FDue;
}

void TFakeTimer::Schedule() {
    Unschedule();
    // Enabled() still reports true here while NextTickAt() is empty; a later SetInterval with a
    // positive value starts the ticking.
    if (FInterval <= 0) return;  // a timer without an interval never fires
    FDue = FClock.Now() + static_cast<std::uint64_t>(FInterval);
    FEvent = FClock.Schedule(FDue, [this] { Tick(); });
}

void TFakeTimer::Unschedule() {
    if (FEvent) FClock.Cancel(*FEvent);
    FEvent.reset();
}

void TFakeTimer::Tick() {
    // The event that got here has already fired, so its id is dropped first; otherwise Schedule
    // would try to cancel it.
    FEvent.reset();
    ++FTicks;
    Schedule();  // before the handler, which may stop, retune or destroy the timer
    if (FOnTimer) FOnTimer();
}

// ---- TFakeBrowserHost -------------------------------------------------------------------

TFakeBrowserHost::TFakeBrowserHost(TFakeMainForm& owner, NativeWindow handle, bool clientAligned,
                                   const TRect& bounds, bool visible)
    : FOwner(&owner), FHandle(handle), FClientAligned(clientAligned), FBounds(bounds),
      FVisible(visible) {
    // The passed bounds are ignored for a client-aligned host, which fills the form's client area
    // from the start.
    if (clientAligned) FBounds = {0, 0, owner.ClientWidth(), owner.ClientHeight()};
}

TFakeBrowserHost::~TFakeBrowserHost() {
    if (FOwner) FOwner->Forget(this);
}

// In the host's own coordinates: a host at 40, 30 sized 800 by 600 returns 0, 0, 800, 600.
TRect TFakeBrowserHost::ClientRect() const { return {0, 0, FBounds.Width, FBounds.Height}; }

// Stores the size before the callback runs, so a handler that asks for ClientRect() gets the new
// one. The position is kept.
void TFakeBrowserHost::Resize(int width, int height) {
    FBounds.Width = width;
    FBounds.Height = height;
    if (FOnResize) FOnResize(ClientRect());
}

// ---- TFakeSyncBar -----------------------------------------------------------------------

TFakeSyncBar::~TFakeSyncBar() {
    // The form may have a newer bar by now, and that one must stay registered.
    if (FOwner && FOwner->FSyncBar == this) FOwner->FSyncBar = nullptr;
}

void TFakeSyncBar::Display(const TSyncBarView& view) {
    FView = view;
    FDisplays.push_back(view);
}

// ---- TFakeMainForm ----------------------------------------------------------------------

TFakeMainForm::TFakeMainForm(TFakeToolkit& toolkit, TVirtualClock& clock, IFormEvents& events,
                             int clientWidth, int clientHeight, int minWidth, int minHeight,
                             std::string caption)
    : FToolkit(toolkit),
      FClock(clock),
      FEvents(events),
      FClientWidth(clientWidth),
      FClientHeight(clientHeight),
      FMinWidth(minWidth),
      FMinHeight(minHeight),
      FCaption(std::move(caption)),
      FHandle(toolkit.NewWindowHandle()),
      FBounds{0, 0, clientWidth, clientHeight} {}

TFakeMainForm::~TFakeMainForm() {
    // Timers and hosts that outlive the form must not reach back into it.
    for (auto* timer : FTimers) timer->Detach();
    // Only the back pointers are cut. Calling Forget here would erase from the lists while they
    // are being walked.
    for (auto* host : FHosts) host->FOwner = nullptr;
    if (FSyncBar) FSyncBar->FOwner = nullptr;
    // A form created later may have taken the toolkit's slot, so only this form's own entry is
    // cleared.
    if (FToolkit.FForm == this) FToolkit.FForm = nullptr;
}

// The caption given to the constructor is not in the history, which holds later changes only,
// repeats included.
void TFakeMainForm::SetCaption(const std::string& caption) {
    FCaption = caption;
    FCaptionHistory.push_back(caption);
}

void TFakeMainForm::PostMessage(uint32_t message, intptr_t wParam, intptr_t lParam) {
    // One lock covers both containers, so messages from several threads stand in the same order in
    // queue and history.
    std::lock_guard lock(FQueueLock);
    FQueue.push_back({message, wParam, lParam});
    FHistory.push_back({message, wParam, lParam});
}

std::unique_ptr<IWindowTimer> TFakeMainForm::CreateTimer(int intervalMs, bool enabled,
                                                         std::function<void()> onTimer) {
    return std::make_unique<TFakeTimer>(*this, FClock, intervalMs, enabled, std::move(onTimer));
}

void TFakeMainForm::SetStatusVisible(bool visible) {
    FStatusVisible = visible;
    if (visible) ++FStatusShowCount;
}

std::unique_ptr<ISyncBar> TFakeMainForm::CreateSyncBar() {
    auto bar = std::make_unique<TFakeSyncBar>(*this);
    FSyncBar = bar.get();
    return bar;
}

std::unique_ptr<IBrowserHost> TFakeMainForm::CreateBrowserHost(bool clientAligned,
                                                               const TRect& bounds,
                                                               bool visible) {
    auto host = std::make_unique<TFakeBrowserHost>(*this, FToolkit.NewWindowHandle(),
                                                   clientAligned, bounds, visible);
    FHosts.push_back(host.get());
    ++FHostsCreated;
    return host;
}

// The answer is picked in this order: a queued answer, the handler, then the default button. An
// OK-only box falls back to mrOk whatever default was passed, while the record keeps the default
// as given.
TMessageResult TFakeMainForm::MessageBox(TMessageKind kind, const std::string& text,
                                         TMessageButtons buttons,
                                         TMessageResult defaultButton, const std::string& caption) {
    TShownMessageBox shown{kind, text, buttons, defaultButton, defaultButton, caption};
    if (buttons == TMessageButtons::mbOk && defaultButton != TMessageResult::mrOk)
        shown.Answer = TMessageResult::mrOk;
    if (!FAnswers.empty()) {
        shown.Answer = FAnswers.front();
        FAnswers.pop_front();
    } else if (FMessageBoxHandler) {
        shown.Answer = FMessageBoxHandler(shown);
    }
    // Recorded after the handler returns, so a box opened from within the handler is listed before
    // this one.
    FMessageBoxes.push_back(shown);
    return shown.Answer;
}

TMessageResult TFakeMainForm::AskQuestion(const TQuestionDialog& question) {
    TShownQuestion shown{question, question.DefaultButton};
    // Shares FAnswers with MessageBox, so queued answers must follow the order in which boxes and
    // questions appear together.
    if (!FAnswers.empty()) {
        shown.Answer = FAnswers.front();
        FAnswers.pop_front();
    } else if (FQuestionHandler) {
        shown.Answer = FQuestionHandler(question);
    }
    FQuestions.push_back(shown);
    return shown.Answer;
}

std::string TFakeMainForm::ChooseSaveFile(const std::string& name) {
    TShownSaveDialog shown{false, name, {}};
    // File and folder dialogs draw from this one queue, apart from the message box answers.
    if (!FSaveAnswers.empty()) {
        shown.Answer = FSaveAnswers.front();
        FSaveAnswers.pop_front();
    }
    FSaveDialogs.push_back(shown);
    return shown.Answer;
}

std::string TFakeMainForm::ChooseSaveFolder() {
    TShownSaveDialog shown{true, {}, {}};
    if (!FSaveAnswers.empty()) {
        shown.Answer = FSaveAnswers.front();
        FSaveAnswers.pop_front();
    }
    FSaveDialogs.push_back(shown);
    return shown.Answer;
}

void TFakeMainForm::Show() {
    if (FVisible) return;
    FVisible = true;
    FEvents.OnShow();
}

// Each call is counted, even one that is vetoed by OnCloseQuery or comes after closing.
void TFakeMainForm::Close() {
    ++FCloseRequests;
    if (FClosed) return;
    if (!FEvents.OnCloseQuery()) return;
    FVisible = false;
    // Set before OnClose, so a Close from inside that handler only counts as a request and does
    // not notify twice.
    FClosed = true;
    FEvents.OnClose();
}

// When OnCloseBox returns true the owner has dealt with the press, and no close request is
// counted.
void TFakeMainForm::PressCloseBox() {
    if (FClosed || FEvents.OnCloseBox()) return;
    Close();
}

int TFakeMainForm::DeliverPostedMessages() {
    int delivered = 0;
    // FClosed is checked before each message, so whatever is still queued when a handler closes
    // the form stays pending.
    while (!FClosed && DeliverNextPostedMessage()) {
        if (++delivered > kMaxDeliveriesPerCall)
            throw std::runtime_error("posted messages keep coming: the form posts to itself forever");
    }
    return delivered;
}

bool TFakeMainForm::DeliverNextPostedMessage() {
    TPostedMessage next;
    {
        // The lock covers only the removal. OnMessage may call PostMessage, which takes the same
        // non-recursive mutex and would deadlock if it were still held.
        std::lock_guard lock(FQueueLock);
        if (FQueue.empty()) return false;
        next = FQueue.front();
        FQueue.pop_front();
    }
    FEvents.OnMessage(next.Message, next.WParam, next.LParam);
    return true;
}

std::vector<TPostedMessage> TFakeMainForm::PendingMessages() const {
    std::lock_guard lock(FQueueLock);
    return {FQueue.begin(), FQueue.end()};
}

std::vector<TPostedMessage> TFakeMainForm::PostedHistory() const {
    std::lock_guard lock(FQueueLock);
    return FHistory;
}

int TFakeMainForm::CountPosted(uint32_t message) const {
    std::lock_guard lock(FQueueLock);
    return static_cast<int>(std::count_if(FHistory.begin(), FHistory.end(),
                                          [&](const auto& m) { return m.Message == message; }));
}

void TFakeMainForm::ResizeClient(int width, int height) {
    FClientWidth = width;
    FClientHeight = height;
    // Walks a copy because a resize callback may create a host and grow FHosts. Hosts are resized
    // before the owner is told, so OnMovedOrResized finds them at their new size.
    for (auto* host : std::vector<TFakeBrowserHost*>(FHosts))
        if (host->ClientAligned()) host->Resize(width, height);
    FEvents.OnMovedOrResized();
}

// FTimersCreated is left alone, so creation indexes are not reused after a timer is gone.
void TFakeMainForm::Forget(TFakeTimer* timer) { std::erase(FTimers, timer); }

// Reached from the host's destructor only while the form lives; hosts that outlast it are not
// counted as destroyed.
void TFakeMainForm::Forget(TFakeBrowserHost* host) {
    std::erase(FHosts, host);
    ++FHostsDestroyed;
}

// ---- TFakeToolkit -----------------------------------------------------------------------

std::unique_ptr<IMainForm> TFakeToolkit::CreateMainForm(IFormEvents& events, int clientWidth,
                                                        int clientHeight, int minWidth,
                                                        int minHeight,
                                                        const std::string& caption) {
    auto form = std::make_unique<TFakeMainForm>(*this, FClock, events, clientWidth, clientHeight,
                                                minWidth, minHeight, caption);
    // DPI and monitors are in place before the caller receives the form, but not yet during its
    // construction.
    form->SetDpi(FFormDpi);
    form->SetMonitors(FFormMonitors);
    FForm = form.get();
    ++FFormsCreated;
    return form;
}

int TFakeToolkit::Run() {
    ++FRunCount;
    // A loop set by the test replaces the default delivery entirely, and its result becomes the
    // exit code.
    if (FRunLoop) return FRunLoop(*this);
    if (FForm) FForm->DeliverPostedMessages();
    return 0;
}

}  // namespace lorivan::fakes
