// Inside the Qt form: the window class, its client area and the posted-message event.
#pragma once

#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "platform/Toolkit.h"

namespace lorivan::platform::qt {

// One custom message, carried to the window thread by Qt's event queue.
class TPostedMessageEvent final : public QEvent {
public:
    TPostedMessageEvent(uint32_t message, intptr_t wParam, intptr_t lParam)
        : QEvent(EventType()), Message(message), WParam(wParam), LParam(lParam) {}
    static QEvent::Type EventType();

    const uint32_t Message;
    const intptr_t WParam;
    const intptr_t LParam;
};

// The form's client area: bottom-aligned children that are shown take their own height
// along the bottom edge, and client-aligned children always cover the rest.
class TClientArea final : public QWidget {
public:
    explicit TClientArea(QWidget* parent) : QWidget(parent) {}
    void AddClientAligned(QWidget* child);
    void AddBottomAligned(QWidget* child);
    // Places the children again (a bottom-aligned child was shown, hidden or resized).
    void Relayout();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<QPointer<QWidget>> FClientAligned;
    std::vector<QPointer<QWidget>> FBottomAligned;
};

class TQtWindow final : public QMainWindow {
public:
    TQtWindow(IFormEvents& events, int clientWidth, int clientHeight, int minWidth,
              int minHeight);

    TClientArea* ClientArea() const { return FClient; }
    QLabel* Status() const { return FStatus; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    IFormEvents& FEvents;
    TClientArea* FClient;  // owned by the window (Qt parent)
    QLabel* FStatus;       // owned by the client area
};

}  // namespace lorivan::platform::qt
