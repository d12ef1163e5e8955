// The dialog seam: modal dialogs built from a table of controls at fixed positions, as the
// options and diagnostics dialogs are designed. The dialogs' logic (dialogs/) only names
// controls and reads or sets their state, so it runs the same on Qt and on the test fakes.
//
// Window thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Toolkit.h"
#include "platform/Types.h"

namespace lorivan::platform {

enum class TControlKind { ckLabel, ckEdit, ckCombo, ckCheck, ckButton, ckList, ckProgress, ckPages };

// Which edges of its parent a control keeps its distance to when the dialog is resized.
enum TAnchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

struct TListColumn {
    std::string Caption;
    int Width = 0;
    bool RightAligned = false;
};

struct TControlDesign {
    TControlKind Kind = TControlKind::ckLabel;
    std::string Name;
    std::string Text;  // caption; "&" marks the accelerator of buttons and check boxes
    // 96-dpi pixels in the parent's client area; a label with Width 0 is sized to its text.
    TRect Bounds;
    int Page = -1;  // index of the page of the dialog's page control; -1: the dialog itself
    unsigned Anchors = akLeft | akTop;
    bool Enabled = true;
    bool Visible = true;
    // Labels: the control the label's accelerator focuses; wrapping, grey text, bold, size.
    std::string Buddy;
    bool WordWrap = false;
    bool Grey = false;
    bool Bold = false;
    int FontPx = 0;  // 0: the dialog's font
    // Edits.
    bool Password = false;
    bool ReadOnly = false;
    // Buttons: the default (Enter) and cancel (Escape) buttons.
    bool Default = false;
    bool Cancel = false;
    // Combos (a drop-down list) and page controls (the page captions).
    std::vector<std::string> Items;
    int DropDownCount = 0;
    // Report-style lists.
    std::vector<TListColumn> Columns;
};

// One control; members that do not apply to its kind do nothing and read as empty.
class IDialogControl {
public:
    virtual ~IDialogControl() = default;
    virtual const std::string& Name() const = 0;
    virtual TControlKind Kind() const = 0;
    virtual void SetText(const std::string& text) = 0;
    virtual std::string Text() const = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool Enabled() const = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual bool Visible() const = 0;
    virtual void SetHint(const std::string& hint) = 0;
    virtual std::string Hint() const = 0;
    // Check boxes.
    virtual void SetChecked(bool checked) = 0;
    virtual bool Checked() const = 0;
    // Combos: the entries and the selected index (-1: none). Page controls: the active page.
    virtual void SetItems(const std::vector<std::string>& items) = 0;
    virtual std::vector<std::string> Items() const = 0;
    virtual void SetIndex(int index) = 0;
    virtual int Index() const = 0;
    // Page controls: a page that is disabled cannot be chosen and its controls do nothing.
    virtual void SetPageEnabled(int page, bool enabled) = 0;
    virtual bool PageEnabled(int page) const = 0;
    // Lists: rows of cell texts; painting is suspended while updating.
    virtual void ClearRows() = 0;
    virtual void AddRow(const std::vector<std::string>& cells) = 0;
    virtual int RowCount() const = 0;
    virtual std::vector<std::string> Row(int index) const = 0;
    virtual void SetUpdating(bool updating) = 0;
    // Buttons: the click handler. Page controls: called after the active page changed.
    virtual void SetOnClick(std::function<void()> onClick) = 0;
    // Edits: the width of the text area in pixels, a path shortened with an ellipsis to fit
    // `width` pixels in the control's font, and showing the text from its first character.
    virtual int ClientWidth() const = 0;
    virtual std::string FitPath(const std::string& path, int width) const = 0;
    virtual void ShowFromStart() = 0;
};

enum class TModalResult { mrNone, mrOk, mrCancel };

struct TDialogDesign {
    std::string Name;
    std::string Caption;
    int ClientWidth = 0, ClientHeight = 0;
    // 0: the dialog has a fixed size; otherwise it can be resized down to this.
    int MinWidth = 0, MinHeight = 0;
    // The dialog's font: a pixel size when FontPx is set, else a point size.
    int FontPx = 0;
    int FontPt = 9;
    std::string FirstFocus;  // the control focused when the dialog opens
};

struct TSaveFileDialog {
    std::string Title;
    std::string Filter;  // "Description (*.ext)|*.ext"
    std::string DefaultExtension;
    std::string FileName;
};

class IDialogWindow;

class IDialogHost {
public:
    virtual ~IDialogHost() = default;
    // A modal dialog owned by this host (centred on it, above it).
    virtual std::unique_ptr<IDialogWindow> CreateDialog(const TDialogDesign& design) = 0;
};

class IDialogWindow : public IDialogHost {
public:
    // Adds a control; the dialog owns it for its own life.
    virtual IDialogControl& Add(const TControlDesign& design) = 0;
    virtual IDialogControl* Find(const std::string& name) = 0;
    virtual std::unique_ptr<IWindowTimer> CreateTimer(int intervalMs, bool enabled,
                                                      std::function<void()> onTimer) = 0;
    virtual TMessageResult MessageBox(TMessageKind kind, const std::string& text,
                                      TMessageButtons buttons, TMessageResult defaultButton) = 0;
    // A folder picker (existing folders only); empty when the user cancelled.
    virtual std::string PickFolder(const std::string& title, const std::string& startFolder) = 0;
    // A save dialog that asks before replacing a file; empty when the user cancelled.
    virtual std::string ChooseSaveFile(const TSaveFileDialog& dialog) = 0;
    // Asked before the dialog closes with any result; false keeps it open.
    virtual void SetOnCloseQuery(std::function<bool()> canClose) = 0;
    // Shows the dialog and returns once it has closed.
    virtual TModalResult ShowModal() = 0;
    // Closes the dialog with `result` when the close query allows it.
    virtual void EndModal(TModalResult result) = 0;
};

}  // namespace lorivan::platform
