/*
 * Shows the update dialog as a passive view: the setters change the controls, while button clicks,
 * timer ticks and close requests go out through the callbacks in FEvents. SetEvents belongs before
 * RunModal; until then Install and the ticks do nothing and any close request is granted. There
 * are two ways out: reject() asks CloseQuery and may be refused, whereas EndModal closes at once.
 * RunModal blocks its caller, but its event loop keeps the timer and the buttons working.
 */
#include "platform/qt/QtUpdateDialog.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "platform/qt/QtMessageBox.h"

namespace lorivan::platform::qt {

namespace {

constexpr const char* kCaption = "Aktualizace Lorivanu";

QString Text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Esc, the close box and "Nyní ne" all end in reject(), which asks the logic first.
class TUpdateDialog final : public QDialog {
public:
    explicit TUpdateDialog(QWidget* owner) : QDialog(owner) {}
    std::function<bool()> CloseQuery;
    void reject() override {
        // When the query returns false the base is not called, so the dialog stays open.
        if (!CloseQuery || CloseQuery()) QDialog::reject();
    }
    // Skips CloseQuery even for a rejected result, since the logic itself has decided to end.
    void ForceDone(int result) { QDialog::done(result); }
};

// Plain text keeps Qt from reading markup in the strings. The parent owns the label.
QLabel* FixedLabel(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(x, y, w, h);
    return label;
}

// The dialog is a member, not a heap object, yet has `owner` as its Qt parent. The view must
// therefore be destroyed before the owner, which would otherwise delete the dialog as its child.
class TQtUpdateView final : public IUpdateDialogView {
public:
    explicit TQtUpdateView(QWidget* owner) : FDialog(owner) {
        FDialog.setWindowTitle(QString::fromUtf8(kCaption));
        FDialog.setModal(true);
        // A dialog frame with only the system menu: no help, no resizing.
        FDialog.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        QFont font = QApplication::font();
        font.setPointSize(9);
        FDialog.setFont(font);
        // The controls sit at fixed places in this size: 16 + 338 + 16 = 370 across. In the button
        // row 120 + 126 leaves a gap of 8 before 254, and 254 + 100 leaves 16 at the right.
        FDialog.setFixedSize(370, 146);
        FInstalled = FixedLabel(&FDialog, "installed", 16, 16, 338, 17);
        FOnline = FixedLabel(&FDialog, "online", 16, 40, 338, 17);
        FStatus = FixedLabel(&FDialog, "status", 16, 62, 338, 18);
        FStatus->setWordWrap(true);
        FStatus->hide();
        FProgress = new QProgressBar(&FDialog);
        FProgress->setObjectName("progress");
        FProgress->setGeometry(16, 82, 338, 8);
        FProgress->setRange(0, 100);
        FProgress->setTextVisible(false);
        FProgress->hide();
        FInstall = new QPushButton(QString::fromUtf8("Aktualizovat"), &FDialog);
        FInstall->setObjectName("install");
        FInstall->setGeometry(120, 102, 126, 28);
        // Disabled until SetInstallEnabled allows it.
        FInstall->setEnabled(false);
        // Push buttons in a QDialog are auto-default, so Enter would press one; both buttons turn
        // that off.
        FInstall->setAutoDefault(false);
        FCancel = new QPushButton(QString::fromUtf8("Nyní ne"), &FDialog);
        FCancel->setObjectName("cancel");
        FCancel->setGeometry(254, 102, 100, 28);
        FCancel->setAutoDefault(false);
        // Ten ticks a second, but only after SetPollTimer has started the timer.
        FPoll.setInterval(100);
        // The callbacks are looked up at the time of the click or tick, so SetEvents may come
        // after construction.
        QObject::connect(FInstall, &QPushButton::clicked, [this] {
            if (FEvents.Install) FEvents.Install();
        });
        // Goes through reject(), not done(), so that this button obeys CloseQuery as Esc does.
        QObject::connect(FCancel, &QPushButton::clicked, [this] { FDialog.reject(); });
        QObject::connect(&FPoll, &QTimer::timeout, [this] {
            if (FEvents.Poll) FEvents.Poll();
        });
    }
    // Members are destroyed in reverse order, FEvents before FPoll, so the timer is stopped while
    // its callbacks still exist.
    ~TQtUpdateView() override { FPoll.stop(); }

    QDialog& Dialog() { return FDialog; }

    void SetEvents(TUpdateDialogEvents events) override {
        FEvents = std::move(events);
        // Copied from FEvents, because `events` has just been moved from. The dialog needs its own
        // copy for reject().
        FDialog.CloseQuery = FEvents.CloseQuery;
    }
    void SetInstalledText(const std::string& text) override { FInstalled->setText(Text(text)); }
    void SetOnlineText(const std::string& text, const std::string& hint) override {
        FOnline->setText(Text(text));
        FOnline->setToolTip(Text(hint));
    }
    void SetStatus(bool visible, const std::string& text) override {
        FStatus->setText(Text(text));
        FStatus->setVisible(visible);
    }
    void SetProgress(bool visible, int percent) override {
        // QProgressBar ignores a value outside its range of 0 to 100 and keeps the previous one.
        FProgress->setValue(percent);
        FProgress->setVisible(visible);
    }
    void SetInstallEnabled(bool enabled) override { FInstall->setEnabled(enabled); }
    void SetCancelEnabled(bool enabled) override { FCancel->setEnabled(enabled); }
    void SetPollTimer(bool enabled) override {
        // Starting a timer that already runs begins its 100 ms interval again.
        if (enabled)
            FPoll.start();
        else
            FPoll.stop();
    }
    void ShowError(const std::string& text) override {
        ShowMessageBox(&FDialog, TMessageKind::mkError, kCaption, text, TMessageButtons::mbOk, TMessageResult::mrOk);
    }
    void EndModal(bool ok) override { FDialog.ForceDone(ok ? QDialog::Accepted : QDialog::Rejected); }
    bool RunModal() override {
        // Centres on the owner's outer frame, title bar included. Without an owner Qt chooses the
        // place.
        if (QWidget* owner = FDialog.parentWidget()) {
            const QRect area = owner->frameGeometry();
            FDialog.move(area.center() - QPoint(FDialog.width() / 2, FDialog.height() / 2));
        }
        // EndModal(true) gives true; leaving through reject() gives false.
        return FDialog.exec() == QDialog::Accepted;
    }

private:
    // Declared before the timer and callbacks, so it is destroyed after them.
    TUpdateDialog FDialog;
    QLabel* FInstalled;
    QLabel* FOnline;
    QLabel* FStatus;
    QProgressBar* FProgress;
    QPushButton* FInstall;
    QPushButton* FCancel;
    QTimer FPoll;
    TUpdateDialogEvents FEvents;
};

}  // namespace

std::unique_ptr<IUpdateDialogView> CreateUpdateDialog(QWidget* owner) { return std::make_unique<TQtUpdateView>(owner); }

// A view of another class fails the cast and yields null. The view keeps ownership of the dialog.
QDialog* UpdateDialogWidget(IUpdateDialogView& view) {
    auto* qt = dynamic_cast<TQtUpdateView*>(&view);
    return qt ? &qt->Dialog() : nullptr;
}

}  // namespace lorivan::platform::qt
