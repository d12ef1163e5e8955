/*
 * Builds modal Qt dialogs from design records and runs them behind the toolkit's dialog
 * interfaces. A TQtDialogWindow holds the QDialog and one TQtControl wrapper for each control
 * added, and the wrapper picks its behaviour from the actual widget type. Closing passes through
 * TDialogWidget::setVisible, which asks the window's MayHide before it hides. A pages control must
 * be added before the controls that sit on its pages. ShowModal does the wiring that needs the
 * complete set of controls, then blocks until the dialog is hidden.
 */
#include "platform/qt/QtDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <vector>

#include "platform/qt/QtControls.h"
#include "platform/qt/QtMessageBox.h"

namespace lorivan::platform::qt {

namespace {

// Text crosses the interface as UTF-8; the explicit size keeps a zero character inside it from
// ending the string.
QString Q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string S(const QString& text) { return text.toUtf8().toStdString(); }

class TQtDialogWindow;

// The QDialog itself: Escape and the close box go through the window's close query.
class TDialogWidget final : public QDialog {
public:
    TDialogWidget(QWidget* parent, TQtDialogWindow& owner) : QDialog(parent), FOwner(owner) {}
    void reject() override;
    // Every way of closing (done, the close box, the window manager) ends in hiding, so
    // that is where the close query is asked.
    void setVisible(bool visible) override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    TQtDialogWindow& FOwner;
};

// A wrapper around a widget that belongs to its Qt parent, not to the wrapper. Calls that do not
// suit the widget's type do nothing or give a neutral answer, such as empty text, no rows or index
// -1.
class TQtControl final : public IDialogControl {
public:
    TQtControl(const TControlDesign& design, QWidget* widget) : FDesign(design), FWidget(widget) {}

    const std::string& Name() const override { return FDesign.Name; }
    TControlKind Kind() const override { return FDesign.Kind; }
    const TControlDesign& Design() const { return FDesign; }
    QWidget* Widget() const { return FWidget; }

    void SetText(const std::string& text) override {
        if (auto* w = qobject_cast<QLabel*>(FWidget)) {
            w->setText(Q(text));
            // A label designed without a width grows and shrinks with its text; other labels keep
            // their designed box.
            if (FDesign.Bounds.Width == 0) w->adjustSize();
        } else if (auto* e = qobject_cast<QLineEdit*>(FWidget))
            e->setText(Q(text));
        else if (auto* b = qobject_cast<QPushButton*>(FWidget))
            b->setText(Q(text));
        else if (auto* c = qobject_cast<QCheckBox*>(FWidget))
            c->setText(Q(text));
    }
    std::string Text() const override {
        if (auto* w = qobject_cast<QLabel*>(FWidget)) return S(w->text());
        if (auto* e = qobject_cast<QLineEdit*>(FWidget)) return S(e->text());
        if (auto* b = qobject_cast<QPushButton*>(FWidget)) return S(b->text());
        if (auto* c = qobject_cast<QCheckBox*>(FWidget)) return S(c->text());
        return {};
    }
    void SetEnabled(bool enabled) override { FWidget->setEnabled(enabled); }
    bool Enabled() const override { return FWidget->isEnabled(); }
    void SetVisible(bool visible) override {
        FVisible = visible;
        FWidget->setVisible(visible);
    }
    // Answers from the wrapper's own flag, because QWidget::isVisible is false for a child while
    // the dialog or its tab page is not shown.
    bool Visible() const override { return FVisible; }
    void SetHint(const std::string& hint) override { FWidget->setToolTip(Q(hint)); }
    std::string Hint() const override { return S(FWidget->toolTip()); }
    void SetChecked(bool checked) override {
        if (auto* c = qobject_cast<QCheckBox*>(FWidget)) c->setChecked(checked);
    }
    bool Checked() const override {
        auto* c = qobject_cast<QCheckBox*>(FWidget);
        return c && c->isChecked();
    }
    void SetItems(const std::vector<std::string>& items) override {
        if (auto* c = qobject_cast<QComboBox*>(FWidget)) {
            c->clear();
            for (const auto& item : items) c->addItem(Q(item));
            // Qt selects the first item added to an empty combo box; this goes back to no
            // selection.
            c->setCurrentIndex(-1);
        }
    }
    std::vector<std::string> Items() const override {
        std::vector<std::string> items;
        if (auto* c = qobject_cast<QComboBox*>(FWidget))
            for (int i = 0; i < c->count(); ++i) items.push_back(S(c->itemText(i)));
        if (auto* t = qobject_cast<QTabWidget*>(FWidget))
            for (int i = 0; i < t->count(); ++i) items.push_back(S(t->tabText(i)));
        return items;
    }
    void SetIndex(int index) override {
        if (auto* c = qobject_cast<QComboBox*>(FWidget)) c->setCurrentIndex(index);
        if (auto* t = qobject_cast<QTabWidget*>(FWidget)) t->setCurrentIndex(index);
    }
    int Index() const override {
        if (auto* c = qobject_cast<QComboBox*>(FWidget)) return c->currentIndex();
        if (auto* t = qobject_cast<QTabWidget*>(FWidget)) return t->currentIndex();
        return -1;
    }
    void SetPageEnabled(int page, bool enabled) override {
        if (auto* t = qobject_cast<QTabWidget*>(FWidget)) {
            // Qt moves off a tab that gets disabled; the page shown stays, and no page
            // change is reported for it.
            const QSignalBlocker quiet(t);
            const int current = t->currentIndex();
            t->setTabEnabled(page, enabled);
            // Null when the page number is out of range.
            if (QWidget* w = t->widget(page)) w->setEnabled(enabled);
            // Must run while the blocker is alive. Signals are blocked for the tab widget alone,
            // so its inner tab bar still switches the page.
            t->setCurrentIndex(current);
        }
    }
    bool PageEnabled(int page) const override {
        auto* t = qobject_cast<QTabWidget*>(FWidget);
        // Controls without pages report a page as enabled.
        return !t || t->isTabEnabled(page);
    }
    void ClearRows() override {
        if (auto* l = qobject_cast<QTreeWidget*>(FWidget)) l->clear();
    }
    void AddRow(const std::vector<std::string>& cells) override {
        auto* l = qobject_cast<QTreeWidget*>(FWidget);
        if (!l) return;
        // Giving the list as parent appends the row and hands its ownership to the list.
        auto* item = new QTreeWidgetItem(l);
        // Cells beyond the designed columns are dropped and missing ones stay empty: with 2
        // columns, 3 cells show the first 2.
        for (std::size_t i = 0; i < cells.size() && i < FDesign.Columns.size(); ++i) {
            item->setText(static_cast<int>(i), Q(cells[i]));
            if (FDesign.Columns[i].RightAligned)
                item->setTextAlignment(static_cast<int>(i), Qt::AlignRight | Qt::AlignVCenter);
        }
    }
    int RowCount() const override {
        auto* l = qobject_cast<QTreeWidget*>(FWidget);
        return l ? l->topLevelItemCount() : 0;
    }
    std::vector<std::string> Row(int index) const override {
        std::vector<std::string> cells;
        auto* l = qobject_cast<QTreeWidget*>(FWidget);
        // A row number out of range gives an empty vector, while an existing row gives one text
        // per column, empty cells included.
        if (!l || index < 0 || index >= l->topLevelItemCount()) return cells;
        QTreeWidgetItem* item = l->topLevelItem(index);
        for (int i = 0; i < l->columnCount(); ++i) cells.push_back(S(item->text(i)));
        return cells;
    }
    // Holds back repainting while many rows are added; a call with true needs a later one with
    // false, or the widget stays unpainted.
    void SetUpdating(bool updating) override { FWidget->setUpdatesEnabled(!updating); }
    void SetOnClick(std::function<void()> onClick) override {
        FOnClick = std::move(onClick);
        // The connection is made once and the lambda reads FOnClick at each signal, so a new
        // handler takes the old one's place. Connecting again would run the handler twice for one
        // click.
        if (FConnected) return;
        FConnected = true;
        if (auto* b = qobject_cast<QPushButton*>(FWidget))
            QObject::connect(b, &QPushButton::clicked, b, [this] {
                if (FOnClick) FOnClick();
            });
        // On a tab widget a click means a page change, and that includes a change made through
        // SetIndex, not just one made by the user.
        if (auto* t = qobject_cast<QTabWidget*>(FWidget))
            QObject::connect(t, &QTabWidget::currentChanged, t, [this](int) {
                if (FOnClick) FOnClick();
            });
    }
    int ClientWidth() const override {
        auto* e = qobject_cast<QLineEdit*>(FWidget);
        if (!e) return FWidget->width();
        const QMargins margins = e->textMargins();
        // Starts from the designed width, so resizing the dialog does not change the answer. A
        // width of 200 with text margins of 2 on each side gives 200 - 8 - 2 - 2 = 188.
        return FDesign.Bounds.Width - 8 - margins.left() - margins.right();
    }
    std::string FitPath(const std::string& path, int width) const override {
        // Measured in the widget's own font, so a font change alters what fits. The cut is in the
        // middle, which keeps the start of the path and the file name end.
        return S(FWidget->fontMetrics().elidedText(Q(path), Qt::ElideMiddle, width));
    }
    void ShowFromStart() override {
        // Moving the cursor to the front scrolls a long text back to its beginning.
        if (auto* e = qobject_cast<QLineEdit*>(FWidget)) e->setCursorPosition(0);
    }

private:
    // Keeps the designed bounds, from which Layout computes each new position.
    TControlDesign FDesign;
    QPointer<QWidget> FWidget;
    bool FVisible = true;
    bool FConnected = false;
    std::function<void()> FOnClick;
};

// Owns the dialog widget and the control wrappers, and keeps the modal result. The result comes
// from FResult and not from Qt's own accepted or rejected code, which is too coarse for it.
class TQtDialogWindow final : public IDialogWindow {
public:
    TQtDialogWindow(QWidget* parent, const TDialogDesign& design, std::shared_ptr<const std::string> title)
        : FDesign(design), FTitle(std::move(title)) {
        FDialog = new TDialogWidget(parent, *this);
        FDialog->setObjectName(Q(design.Name));
        FDialog->setWindowTitle(Q(design.Caption));
        QFont font = FDialog->font();
        // The designed places leave room for texts in a font of about Segoe UI's widths;
        // where it is missing, fonts of similar widths come first (a wider one would run
        // labels into their edit boxes).
        font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                          QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
        // A size in pixels wins over one in points.
        if (design.FontPx > 0)
            font.setPixelSize(design.FontPx);
        else
            font.setPointSize(design.FontPt);
        FDialog->setFont(font);
        // A minimum width marks the dialog as resizable; without one its size is fixed to the
        // design.
        if (design.MinWidth > 0) {
            FDialog->resize(design.ClientWidth, design.ClientHeight);
            FDialog->setMinimumSize(design.MinWidth, design.MinHeight);
            FDialog->setSizeGripEnabled(true);
        } else {
            FDialog->setFixedSize(design.ClientWidth, design.ClientHeight);
        }
        // A dialog border with the window menu and the close button only; a resizable
        // dialog may also be maximized.
        Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (design.MinWidth > 0) flags |= Qt::WindowMaximizeButtonHint;
        FDialog->setWindowFlags(flags);
    }
    ~TQtDialogWindow() override {
        // The wrappers go before the widgets they point to. FDialog is null by now if a Qt parent
        // has already deleted it, and deleting null does nothing.
        FControls.clear();
        delete FDialog.data();
    }

    QDialog* Dialog() const { return FDialog; }

    std::unique_ptr<IDialogWindow> CreateDialog(const TDialogDesign& design) override {
        // The new dialog gets this one as its parent, so it stays above it, and shares its message
        // title.
        return std::make_unique<TQtDialogWindow>(FDialog, design, FTitle);
    }

    IDialogControl& Add(const TControlDesign& design) override {
        QWidget* parent = FDialog;
        // A negative page, or one that the pages control does not have, puts the control on the
        // dialog itself.
        if (design.Page >= 0 && FPages && design.Page < FPages->count()) parent = FPages->widget(design.Page);
        QWidget* widget = Make(design, parent);
        widget->setObjectName(Q(design.Name));
        if (design.FontPx > 0 || design.Bold) {
            QFont font = widget->font();
            if (design.FontPx > 0) font.setPixelSize(design.FontPx);
            font.setBold(design.Bold);
            widget->setFont(font);
        }
        const TRect& b = design.Bounds;
        // A list without width and height fills its parent. This takes the parent's one layout, so
        // a page can hold one such list.
        const bool fill = b.Width == 0 && b.Height == 0 && design.Kind == TControlKind::ckList;
        if (fill) {
            auto* layout = new QVBoxLayout(parent);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(widget);
        } else if (b.Width > 0) {
            widget->setGeometry(b.X, b.Y, b.Width, b.Height);
        } else {
            // No width means that the widget takes the size its content asks for.
            widget->move(b.X, b.Y);
            widget->adjustSize();
        }
        widget->setEnabled(design.Enabled);
        widget->setVisible(design.Visible);
        // Each wrapper is allocated separately, so the returned reference and FCancel stay valid
        // when the vector grows.
        FControls.push_back(std::make_unique<TQtControl>(design, widget));
        // Later designs with a page number refer to the pages control added last.
        if (design.Kind == TControlKind::ckPages) FPages = qobject_cast<QTabWidget*>(widget);
        if (design.Cancel) FCancel = FControls.back().get();
        auto& control = *FControls.back();
        // The setVisible call above reached the widget alone; this one also records the state that
        // Visible() reports.
        if (design.Visible == false) control.SetVisible(false);
        return control;
    }

    IDialogControl* Find(const std::string& name) override {
        // The first match wins when two controls share a name.
        for (auto& control : FControls)
            if (control->Name() == name) return control.get();
        return nullptr;
    }

    std::unique_ptr<IWindowTimer> CreateTimer(int intervalMs, bool enabled, std::function<void()> onTimer) override {
        // The dialog owns the underlying QTimer, so it cannot fire after the dialog is deleted.
        return std::make_unique<TQtTimer>(FDialog, intervalMs, enabled, std::move(onTimer));
    }

    TMessageResult MessageBox(TMessageKind kind, const std::string& text, TMessageButtons buttons,
                              TMessageResult defaultButton) override {
        // The shared title is read at this moment, so a box shows its current text; without one
        // the title is empty.
        return ShowMessageBox(FDialog, kind, FTitle ? *FTitle : std::string(), text, buttons, defaultButton);
    }

    std::string PickFolder(const std::string& title, const std::string& startFolder) override {
        // Empty when the user cancels.
        return S(QFileDialog::getExistingDirectory(FDialog, Q(title), Q(startFolder),
                                                   QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks));
    }

    std::string ChooseSaveFile(const TSaveFileDialog& d) override {
        // A bare file name starts in the home folder, while an absolute one is kept as it is.
        QFileDialog dialog(FDialog, Q(d.Title), QDir::home().filePath(Q(d.FileName)));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        const auto bar = d.Filter.find('|');
        // Keeps the part before the first bar: "Text files (*.txt)|*.txt" becomes "Text files
        // (*.txt)", whose parentheses give Qt its pattern.
        dialog.setNameFilter(Q(bar == std::string::npos ? d.Filter : d.Filter.substr(0, bar)));
        // Added when the user types a name without an extension.
        dialog.setDefaultSuffix(Q(d.DefaultExtension));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        return S(dialog.selectedFiles().first());
    }

    void SetOnCloseQuery(std::function<bool()> canClose) override { FCanClose = std::move(canClose); }

    TModalResult ShowModal() override {
        // Buddies are looked up here and not in Add, because a label may be added before the
        // control it names.
        for (auto& control : FControls)
            if (!control->Design().Buddy.empty())
                if (auto* label = qobject_cast<QLabel*>(control->Widget()))
                    if (auto* buddy = static_cast<TQtControl*>(Find(control->Design().Buddy)))
                        label->setBuddy(buddy->Widget());
        for (auto& control : FControls)
            if (auto* button = qobject_cast<QPushButton*>(control->Widget())) {
                // Qt makes buttons in a dialog auto-default, so Enter could press whichever has
                // the focus. Turning that off leaves Enter to the button designed as default.
                button->setAutoDefault(false);
                button->setDefault(control->Design().Default);
            }
        // An unknown name leaves the first focus to Qt.
        if (auto* first = static_cast<TQtControl*>(Find(FDesign.FirstFocus))) first->Widget()->setFocus();
        Layout();
        // Cleared so that a second showing cannot return the answer of the first.
        FResult = TModalResult::mrNone;
        // Blocks until the dialog is hidden; by then EndModal or MayHide has set FResult.
        FDialog->exec();
        return FResult;
    }

    void EndModal(TModalResult result) override {
        // A refusal leaves the dialog open and the result unchanged.
        if (FCanClose && !FCanClose()) return;
        FResult = result;
        // done() hides the dialog and so comes back to MayHide. The flag stops the close query
        // from being asked twice and the result from being replaced by mrCancel.
        FEnding = true;
        FDialog->done(result == TModalResult::mrOk ? QDialog::Accepted : QDialog::Rejected);
        FEnding = false;
    }

    // Asked when the dialog is about to hide: an end through EndModal was asked already;
    // any other (the close box) is a cancel, subject to the close query.
    bool MayHide() {
        if (FEnding) return true;
        if (FCanClose && !FCanClose()) return false;
        // Set after the query has agreed, so a refused close leaves no result behind.
        FResult = TModalResult::mrCancel;
        return true;
    }

    // Escape: the cancel button's click, as long as it can be clicked.
    void Escape() {
        if (FCancel) {
            // The click runs the button's own handler, and whether the dialog closes is up to that
            // handler. A disabled cancel button makes Escape do nothing.
            if (FCancel->Enabled()) static_cast<QPushButton*>(FCancel->Widget())->click();
            return;
        }
        EndModal(TModalResult::mrCancel);
    }

    // Anchored controls keep their distances to the edges they are anchored to.
    void Layout() {
        // The growth over the design: a dialog designed 400 wide and now 500 wide gives dw = 100.
        const int dw = FDialog->width() - FDesign.ClientWidth;
        const int dh = FDialog->height() - FDesign.ClientHeight;
        for (auto& control : FControls) {
            const TControlDesign& d = control->Design();
            // Controls on pages are placed relative to their page, and those without a width size
            // themselves or fill their parent, so neither kind is moved here.
            if (d.Page >= 0 || d.Bounds.Width == 0) continue;
            // Starting from the designed bounds and not the current ones keeps repeated resizing
            // from adding up.
            TRect r = d.Bounds;
            if (d.Anchors & akRight) {
                // With dw = 100, a control at X 300 and 80 wide moves to X 400 when anchored right
                // alone, and stays at 300 but becomes 180 wide when anchored left as well.
                if (d.Anchors & akLeft)
                    r.Width += dw;
                else
                    r.X += dw;
            }
            if (d.Anchors & akBottom) {
                // The same rule for the height: anchored to both edges it stretches, to the bottom
                // alone it moves down.
                if (d.Anchors & akTop)
                    r.Height += dh;
                else
                    r.Y += dh;
            }
            control->Widget()->setGeometry(r.X, r.Y, r.Width, r.Height);
        }
    }

private:
    // Creates the widget for a design and sets what belongs to its kind; the parent owns the
    // result. Name, font, place and state are left to Add, which treats the kinds alike.
    QWidget* Make(const TControlDesign& d, QWidget* parent) {
        switch (d.Kind) {
            case TControlKind::ckLabel: {
                auto* label = new QLabel(Q(d.Text), parent);
                label->setWordWrap(d.WordWrap);
                // Wrapped text starts at the top of its box, a single line sits in the middle of
                // its height.
                label->setAlignment(Qt::AlignLeft | (d.WordWrap ? Qt::AlignTop : Qt::AlignVCenter));
                if (d.Grey) {
                    QPalette palette = label->palette();
                    palette.setColor(QPalette::WindowText, QColor(0x6d, 0x6d, 0x6d));
                    label->setPalette(palette);
                }
                // Otherwise Qt guesses the format, and a text that looks like markup would be
                // rendered instead of shown as written.
                label->setTextFormat(Qt::PlainText);
                return label;
            }
            case TControlKind::ckEdit: {
                auto* edit = new QLineEdit(parent);
                if (d.Password) edit->setEchoMode(QLineEdit::Password);
                if (d.ReadOnly) {
                    edit->setReadOnly(true);
                    // Neither Tab nor a click gives a read-only edit the focus.
                    edit->setFocusPolicy(Qt::NoFocus);
                }
                return edit;
            }
            case TControlKind::ckCombo: {
                auto* combo = new QComboBox(parent);
                // Qt selects the first of these items, unlike SetItems, which leaves none
                // selected.
                for (const auto& item : d.Items) combo->addItem(Q(item));
                if (d.DropDownCount > 0) combo->setMaxVisibleItems(d.DropDownCount);
                return combo;
            }
            case TControlKind::ckCheck: return new QCheckBox(Q(d.Text), parent);
            case TControlKind::ckButton: return new QPushButton(Q(d.Text), parent);
            case TControlKind::ckList: {
                auto* list = new QTreeWidget(parent);
                // The rows are a flat list, so no space is kept for expand marks.
                list->setRootIsDecorated(false);
                // Lets Qt measure one row instead of each, which matters for long lists.
                list->setUniformRowHeights(true);
                list->setSelectionBehavior(QAbstractItemView::SelectRows);
                list->setEditTriggers(QAbstractItemView::NoEditTriggers);
                list->setColumnCount(static_cast<int>(d.Columns.size()));
                QStringList captions;
                for (const auto& column : d.Columns) captions << Q(column.Caption);
                list->setHeaderLabels(captions);
                list->header()->setSectionsClickable(false);
                // Keeps the last column at its designed width.
                list->header()->setStretchLastSection(false);
                for (std::size_t i = 0; i < d.Columns.size(); ++i) {
                    list->setColumnWidth(static_cast<int>(i), d.Columns[i].Width);
                    if (d.Columns[i].RightAligned)
                        list->headerItem()->setTextAlignment(static_cast<int>(i), Qt::AlignRight | Qt::AlignVCenter);
                }
                return list;
            }
            case TControlKind::ckProgress: {
                auto* bar = new QProgressBar(parent);
                bar->setRange(0, 0);  // a marquee: no measurable progress
                bar->setTextVisible(false);
                return bar;
            }
            case TControlKind::ckPages: {
                auto* tabs = new QTabWidget(parent);
                // The pages start empty; Add finds them by their index in this order.
                for (const auto& page : d.Items) tabs->addTab(new QWidget(tabs), Q(page));
                return tabs;
            }
        }
        // A kind not handled above still gives Add a widget to work with.
        return new QWidget(parent);
    }

    TDialogDesign FDesign;
    std::shared_ptr<const std::string> FTitle;
    // Becomes null when Qt deletes the dialog together with its parent.
    QPointer<TDialogWidget> FDialog;
    QTabWidget* FPages = nullptr;
    std::vector<std::unique_ptr<TQtControl>> FControls;
    TQtControl* FCancel = nullptr;
    std::function<bool()> FCanClose;
    TModalResult FResult = TModalResult::mrNone;
    bool FEnding = false;
    friend class TDialogWidget;
};

// Does not call QDialog::reject, which would hide the dialog without running the cancel button's
// handler.
void TDialogWidget::reject() { FOwner.Escape(); }

void TDialogWidget::setVisible(bool visible) {
    // Asks just when a visible dialog is about to hide. Returning without the base call keeps it
    // on screen, and the modal loop goes on.
    if (!visible && isVisible() && !FOwner.MayHide()) return;
    QDialog::setVisible(visible);
}

void TDialogWidget::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The widget already has its new size here, so Layout measures the right growth.
    FOwner.Layout();
}

}  // namespace

// Shares the title instead of copying its text, and hands it on to the dialogs made here.
TQtDialogHost::TQtDialogHost(QWidget* owner, std::shared_ptr<const std::string> title)
    : FOwner(owner), FTitle(std::move(title)) {}

std::unique_ptr<IDialogWindow> TQtDialogHost::CreateDialog(const TDialogDesign& design) {
    return std::make_unique<TQtDialogWindow>(FOwner, design, FTitle);
}

QWidget* DialogWidget(IDialogWindow& window) {
    // A window that is not one of these Qt dialogs gives null.
    auto* qt = dynamic_cast<TQtDialogWindow*>(&window);
    return qt ? qt->Dialog() : nullptr;
}

}  // namespace lorivan::platform::qt
