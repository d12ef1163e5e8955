/*
 * Turns Qt's window events into IFormEvents calls and lays out the client area. Messages posted as
 * TPostedMessageEvent arrive in event() and go on to OnMessage. A granted close reports OnClose
 * and then ends the application loop. The client area holds its children weakly and places them
 * again on each resize or when a caller asks.
 */
#include "platform/qt/QtWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace lorivan::platform::qt {

// The static registers one number on the first call; the event's constructor and the window's
// event() both rely on getting the same one.
QEvent::Type TPostedMessageEvent::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void TClientArea::AddClientAligned(QWidget* child) {
    FClientAligned.emplace_back(child);
    Relayout();
}

void TClientArea::AddBottomAligned(QWidget* child) {
    FBottomAligned.emplace_back(child);
    Relayout();
}

// Destroyed children are dropped first, because the loops below dereference each pointer.
// Bottom-aligned children stack upwards, the first one added lying lowest.
void TClientArea::Relayout() {
    const auto gone = [](const QPointer<QWidget>& w) { return w.isNull(); };
    std::erase_if(FClientAligned, gone);
    std::erase_if(FBottomAligned, gone);
    QRect rest = rect();
    for (const auto& child : FBottomAligned) {
        if (child->isHidden()) continue;
        // Limits a child to the room left, so the remaining height cannot go below zero.
        const int h = std::min(child->height(), rest.height());
        // QRect::bottom() is the last row inside, hence the + 1. In an area 600 high, bottom() is
        // 599, so a child of 24 gets y = 576 and leaves rows 0 to 575.
        child->setGeometry(rest.x(), rest.bottom() + 1 - h, rest.width(), h);
        rest.setBottom(rest.bottom() - h);
    }
    // These children all get the same rectangle, hidden ones too, so one shown later already fits.
    for (const auto& child : FClientAligned) child->setGeometry(rest);
}

void TClientArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Relayout();
}

// FClient is declared before FStatus and so is created first, as the label needs it for a parent.
TQtWindow::TQtWindow(IFormEvents& events, int clientWidth, int clientHeight, int minWidth,
                     int minHeight)
    : FEvents(events), FClient(new TClientArea(this)), FStatus(new QLabel(FClient)) {
    // The owner decides when the program ends (a hidden main window may still be needed).
    setAttribute(Qt::WA_QuitOnClose, false);
    setCentralWidget(FClient);
    setMinimumSize(minWidth, minHeight);
    resize(clientWidth, clientHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(clientWidth / 2, clientHeight / 2));
    }

    FStatus->setWordWrap(true);
    FStatus->setAlignment(Qt::AlignCenter);
    FStatus->setTextFormat(Qt::PlainText);
    FStatus->setMargin(16);
    FStatus->hide();
    FClient->AddClientAligned(FStatus);
}

bool TQtWindow::event(QEvent* event) {
    if (event->type() == TPostedMessageEvent::EventType()) {
        // The cast relies on the registered type number being used for TPostedMessageEvent alone.
        const auto* posted = static_cast<TPostedMessageEvent*>(event);
        FEvents.OnMessage(posted->Message, posted->WParam, posted->LParam);
        return true;
    }
    if (event->type() == QEvent::WindowActivate) FEvents.OnActivate();
    return QMainWindow::event(event);
}

// A true answer from OnCloseBox uses up the request, and the window stays open. Otherwise, and for
// a close() from the program, OnCloseQuery decides; OnClose runs only after it agrees.
void TQtWindow::closeEvent(QCloseEvent* event) {
    // Only a close request from the window system (the close box) is spontaneous.
    if (event->spontaneous() && FEvents.OnCloseBox()) {
        event->ignore();
        return;
    }
    if (!FEvents.OnCloseQuery()) {
        event->ignore();
        return;
    }
    event->accept();
    FEvents.OnClose();
    // The message loop ends once the main form has closed.
    QCoreApplication::quit();
}

void TQtWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, as when a minimised window is restored,
    // and are not reported.
    if (!event->spontaneous()) FEvents.OnShow();
}

void TQtWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    FEvents.OnMovedOrResized();
}

void TQtWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FEvents.OnMovedOrResized();
}

}  // namespace lorivan::platform::qt
