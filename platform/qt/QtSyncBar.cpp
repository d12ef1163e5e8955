/*
 * Draws the sync strip and keeps the form's layout in step with it. The adapter class forwards
 * calls to the widget and then asks the client area to lay itself out again wherever the strip's
 * height or visibility may have changed. The widget stores the last view it was given, and
 * painting reads that copy. An empty State hides the strip unless a menu button exists. The
 * adapter holds the area and the widget through QPointer, since Qt may destroy either one first.
 */
#include "platform/qt/QtSyncBar.h"

#include <QFontMetricsF>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "offline/SyncBar.h"
#include "platform/qt/QtWindow.h"

namespace lorivan::platform::qt {
namespace {

// Takes the colour as 0xRRGGBB: 0x336699 becomes red 51, green 102, blue 153. Bits above the low
// 24 are ignored, so transparency comes only from `alpha`.
QColor Rgb(uint32_t rgb, int alpha = 255) {
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha);
}

QString ToQt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

TSyncBarWidget::TSyncBarWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void TSyncBarWidget::Display(const TSyncBarView& view) {
    // Stored even when State is empty, because paintEvent and SetMenu test it later.
    FView = view;
    if (view.State.empty()) {
        setToolTip({});
        // The menu button keeps the bar: it is the only way to the window's commands.
        setVisible(FMenuButton != nullptr);
        update();
        return;
    }
    // Qt breaks tooltip lines at LF alone; a CR would show as a stray glyph.
    setToolTip(ToQt(view.Hint).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    show();
    update();
}

void TSyncBarWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int w = width(), h = height();
    // Must cover the whole widget before any early return: with WA_OpaquePaintEvent Qt does not
    // clear the area first, and old pixels would stay.
    painter.fillRect(0, 0, w, h, Rgb(offline::kBarBackground));
    painter.fillRect(0, 0, w, 1, Rgb(offline::kBarTopLine));
    if (FView.State.empty()) return;  // only the menu button

    QFont barFont = font();
    // QFont accepts only pixel sizes above zero, so a very low bar still gets 1.
    barFont.setPixelSize(std::max(1, offline::ScaleToBar(12, h)));
    painter.setFont(barFont);
    const QFontMetricsF metrics(barFont);
    // The layout measures with the same font that paints, and gets the width left of the menu
    // button rather than the full width.
    const offline::TSyncBarLayout layout = offline::LayoutSyncBar(FView, TextWidth(), h, [&metrics](const std::string& text) {
        // Rounded up: glyphs are placed at fractional positions, and a box a fraction too
        // narrow would cut a text that fits.
        return static_cast<int>(std::ceil(metrics.horizontalAdvance(ToQt(text))));
    });

    // Turned on only after the fills, for the round dot and its halo.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QPointF centre(layout.DotX, layout.DotY);
    // The translucent halo goes first so that the solid dot lies on top of it.
    painter.setBrush(Rgb(FView.Dot, offline::kHaloAlpha));
    painter.drawEllipse(centre, layout.HaloRadius, layout.HaloRadius);
    painter.setBrush(Rgb(FView.Dot));
    painter.drawEllipse(centre, layout.DotRadius, layout.DotRadius);

    for (const auto& text : layout.Texts) {
        // Starts at y = 1 to leave the top line free: a bar 24 high gives the text rows 1 to 23.
        const QRect box(text.X1, 1, text.X2 - text.X1, h - 1);
        const QString shown = metrics.elidedText(ToQt(text.Text), Qt::ElideRight, box.width());
        painter.setPen(Rgb(text.Colour));
        painter.drawText(box, Qt::AlignVCenter | Qt::TextSingleLine | (text.RightAligned ? Qt::AlignRight : Qt::AlignLeft),
                         shown);
    }
}

void TSyncBarWidget::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // A click counts on release, and only with the pointer still inside, so dragging off the bar
    // cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick();
}

// Replaces the whole menu on each call; an empty list removes it. Deleting the old objects clears
// both QPointers, which Display, TextWidth and contextMenuEvent use to tell whether there is a
// menu.
void TSyncBarWidget::SetMenu(const std::vector<TMenuEntry>& entries, std::function<void(intptr_t)> onCommand) {
    delete FMenu.data();
    delete FMenuButton.data();
    if (entries.empty()) {
        // Without a button the bar stays only if it has a state to show.
        setVisible(!FView.State.empty());
        return;
    }
    FMenu = new QMenu(this);
    for (const auto& entry : entries) {
        const intptr_t command = entry.Command;
        // Each action holds its own copy of the callback and command, as `entries` belongs to the
        // caller and may be gone when the action is chosen.
        FMenu->addAction(ToQt(entry.Text), this, [onCommand, command] {
            if (onCommand) onCommand(command);
        });
    }
    FMenuButton = new QToolButton(this);
    FMenuButton->setObjectName(QStringLiteral("SyncBarMenuButton"));
    FMenuButton->setText(QString::fromUtf8("\u2630"));  // three bars: a menu
    FMenuButton->setToolTip(QString::fromUtf8("Nabídka Lorivanu"));
    FMenuButton->setAutoRaise(true);
    FMenuButton->setFocusPolicy(Qt::NoFocus);
    FMenuButton->setCursor(Qt::ArrowCursor);
    FMenuButton->setPopupMode(QToolButton::InstantPopup);
    FMenuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    FMenuButton->setMenu(FMenu);
    // Placed by hand here, since no resize event need follow.
    PlaceMenuButton();
    // A child added to a parent that is already visible stays hidden until it is shown itself.
    FMenuButton->show();
    show();
}

// Matches PlaceMenuButton: in a bar 300 x 24 the button is 20 wide at x = 278, and the texts get
// 300 - 20 - 2 = 278 pixels.
int TSyncBarWidget::TextWidth() const {
    // The texts end before the menu button.
    return FMenuButton ? std::max(0, width() - FMenuButton->width() - 2) : width();
}

void TSyncBarWidget::PlaceMenuButton() {
    if (!FMenuButton) return;
    const int side = std::max(1, height() - 4);
    FMenuButton->setGeometry(width() - side - 2, 2, side, side);
}

void TSyncBarWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceMenuButton();
}

// With no menu the base class ignores the event, so Qt offers it to the parent.
void TSyncBarWidget::contextMenuEvent(QContextMenuEvent* event) {
    if (!FMenu) return QWidget::contextMenuEvent(event);
    FMenu->popup(event->globalPos());
    event->accept();
}

// The area is the widget's Qt parent and deletes it if it goes first. The widget starts hidden and
// takes no room until Display or SetMenu shows it.
TQtSyncBar::TQtSyncBar(TClientArea* area) : FArea(area), FWidget(new TSyncBarWidget(area)) {
    area->AddBottomAligned(FWidget);
}

TQtSyncBar::~TQtSyncBar() {
    // Deleted before the relayout, which then drops the null pointer and gives the strip's height
    // back to the other controls.
    delete FWidget.data();
    if (FArea) FArea->Relayout();
}

void TQtSyncBar::Display(const TSyncBarView& view) {
    if (!FWidget) return;
    FWidget->Display(view);
    if (FArea) FArea->Relayout();  // the client-aligned controls make room, or take it back
}

// The result is a reference, so FEmpty stands in once the widget is gone.
const TSyncBarView& TQtSyncBar::View() const { return FWidget ? FWidget->View() : FEmpty; }

// Tests the bar's own hidden flag, so it can be true while the window itself is not yet on screen.
bool TQtSyncBar::Visible() const { return FWidget && !FWidget->isHidden(); }

void TQtSyncBar::SetHeight(int pixels) {
    if (!FWidget) return;
    FWidget->setFixedHeight(pixels);
    if (FArea) FArea->Relayout();
}

int TQtSyncBar::Height() const { return FWidget ? FWidget->height() : 0; }

void TQtSyncBar::SetOnClick(std::function<void()> onClick) {
    if (FWidget) FWidget->OnClick = std::move(onClick);
}

void TQtSyncBar::SetMenu(std::vector<TMenuEntry> entries, std::function<void(intptr_t)> onCommand) {
    if (!FWidget) return;
    FWidget->SetMenu(entries, std::move(onCommand));
    // SetMenu may have shown or hidden the bar.
    if (FArea) FArea->Relayout();
}

}  // namespace lorivan::platform::qt
