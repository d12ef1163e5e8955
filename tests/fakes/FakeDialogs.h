// Dialogs for unit tests: controls keep their state in plain fields, ShowModal hands the open
// dialog to the test's handler, timers run on the virtual clock, and message boxes, folder
// pickers and save dialogs take queued answers.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dialogs.h"
#include "tests/fakes/VirtualClock.h"

namespace lorivan::fakes {

class TFakeDialog;

class TFakeControl final : public platform::IDialogControl {
public:
    explicit TFakeControl(const platform::TControlDesign& design);

    const std::string& Name() const override { return FDesign.Name; }
    platform::TControlKind Kind() const override { return FDesign.Kind; }
    void SetText(const std::string& text) override { FText = text; }
    std::string Text() const override { return FText; }
    void SetEnabled(bool enabled) override { FEnabled = enabled; }
    bool Enabled() const override { return FEnabled; }
    void SetVisible(bool visible) override { FVisible = visible; }
    bool Visible() const override { return FVisible; }
    void SetHint(const std::string& hint) override { FHint = hint; }
    std::string Hint() const override { return FHint; }
    void SetChecked(bool checked) override { FChecked = checked; }
    bool Checked() const override { return FChecked; }
    void SetItems(const std::vector<std::string>& items) override { FItems = items; }
    std::vector<std::string> Items() const override { return FItems; }
    void SetIndex(int index) override;
    int Index() const override { return FIndex; }
    void SetPageEnabled(int page, bool enabled) override { FPageEnabled[page] = enabled; }
    bool PageEnabled(int page) const override;
    void ClearRows() override { FRows.clear(); }
    void AddRow(const std::vector<std::string>& cells) override { FRows.push_back(cells); }
    int RowCount() const override { return static_cast<int>(FRows.size()); }
    std::vector<std::string> Row(int index) const override { return FRows.at(index); }
    void SetUpdating(bool updating) override { FUpdating += updating ? 1 : -1; }
    void SetOnClick(std::function<void()> onClick) override { FOnClick = std::move(onClick); }
    int ClientWidth() const override { return FDesign.Bounds.Width - 6; }
    // Shortens in the middle by characters: one character counts 7 pixels.
    std::string FitPath(const std::string& path, int width) const override;
    void ShowFromStart() override {}

    // Test side: a user's click (nothing while disabled), choosing a page or an entry.
    bool Click();
    void Choose(int index);
    const platform::TControlDesign& Design() const { return FDesign; }
    int UpdateDepth() const { return FUpdating; }

private:
    platform::TControlDesign FDesign;
    std::string FText, FHint;
    bool FEnabled, FVisible, FChecked = false;
    std::vector<std::string> FItems;
    int FIndex = -1;
    std::map<int, bool> FPageEnabled;
    std::vector<std::vector<std::string>> FRows;
    int FUpdating = 0;
    std::function<void()> FOnClick;
};

struct TFakeDialogBox {
    platform::TMessageKind Kind;
    std::string Text;
    platform::TMessageButtons Buttons;
    platform::TMessageResult DefaultButton;
    platform::TMessageResult Answer;
};

class TFakeDialogHost;

class TFakeDialog final : public platform::IDialogWindow {
public:
    TFakeDialog(TFakeDialogHost& host, TFakeDialog* parent, const platform::TDialogDesign& design);
    ~TFakeDialog() override;

    // IDialogHost
    std::unique_ptr<platform::IDialogWindow> CreateDialog(const platform::TDialogDesign& design) override;
    // IDialogWindow
    platform::IDialogControl& Add(const platform::TControlDesign& design) override;
    platform::IDialogControl* Find(const std::string& name) override;
    std::unique_ptr<platform::IWindowTimer> CreateTimer(int intervalMs, bool enabled,
                                                        std::function<void()> onTimer) override;
    platform::TMessageResult MessageBox(platform::TMessageKind kind, const std::string& text,
                                        platform::TMessageButtons buttons,
                                        platform::TMessageResult defaultButton) override;
    std::string PickFolder(const std::string& title, const std::string& startFolder) override;
    std::string ChooseSaveFile(const platform::TSaveFileDialog& dialog) override;
    void SetOnCloseQuery(std::function<bool()> canClose) override { FCanClose = std::move(canClose); }
    platform::TModalResult ShowModal() override;
    void EndModal(platform::TModalResult result) override;

    // Test side.
    const platform::TDialogDesign& Design() const { return FDesign; }
    TFakeControl& Control(const std::string& name);
    // The user presses the close box (Escape): closes with cancel when the query allows.
    bool PressClose();
    bool Open() const { return FOpen; }
    TFakeDialog* Parent() const { return FParent; }
    const std::vector<std::string>& PickerTitles() const { return FPickerTitles; }
    const std::vector<std::string>& PickerStarts() const { return FPickerStarts; }
    const std::vector<platform::TSaveFileDialog>& SaveDialogs() const { return FSaveDialogs; }

private:
    TFakeDialogHost& FHost;
    TFakeDialog* FParent;
    platform::TDialogDesign FDesign;
    std::vector<std::unique_ptr<TFakeControl>> FControls;
    std::function<bool()> FCanClose;
    bool FOpen = false;
    platform::TModalResult FResult = platform::TModalResult::mrNone;
    std::vector<std::string> FPickerTitles, FPickerStarts;
    std::vector<platform::TSaveFileDialog> FSaveDialogs;
};

// Owns nothing of the dialogs; tests keep it alive longer than every dialog it made.
class TFakeDialogHost final : public platform::IDialogHost {
public:
    explicit TFakeDialogHost(TVirtualClock& clock) : FClock(clock) {}
    std::unique_ptr<platform::IDialogWindow> CreateDialog(const platform::TDialogDesign& design) override;

    // Called with the dialog while it is shown modally; when it returns with the dialog still
    // open, the dialog closes with cancel (as a press of the close box would, if allowed; if
    // the close query refuses, ShowModal returns mrNone).
    void SetModalHandler(std::function<void(TFakeDialog&)> handler) { FModal = std::move(handler); }
    // Answers for message boxes, folder pickers and save dialogs, used in order; without one
    // a message box answers its default button and a picker is cancelled.
    void QueueAnswer(platform::TMessageResult answer) { FAnswers.push_back(answer); }
    void QueueFolder(std::string folder) { FFolders.push_back(std::move(folder)); }
    void QueueSavePath(std::string path) { FSavePaths.push_back(std::move(path)); }
    const std::vector<TFakeDialogBox>& MessageBoxes() const { return FBoxes; }
    // Dialogs open now, innermost last.
    const std::vector<TFakeDialog*>& OpenDialogs() const { return FOpenDialogs; }
    int DialogsCreated() const { return FCreated; }
    TVirtualClock& Clock() { return FClock; }

private:
    friend class TFakeDialog;
    TVirtualClock& FClock;
    std::function<void(TFakeDialog&)> FModal;
    std::deque<platform::TMessageResult> FAnswers;
    std::deque<std::string> FFolders, FSavePaths;
    std::vector<TFakeDialogBox> FBoxes;
    std::vector<TFakeDialog*> FOpenDialogs;
    int FCreated = 0;
};

}  // namespace lorivan::fakes
