#include "platform/qt/QtControls.h"

#include <QResizeEvent>

#include "platform/qt/QtWindow.h"

namespace lorivan::platform::qt {

TQtTimer::TQtTimer(QObject* window, int intervalMs, bool enabled, std::function<void()> onTimer)
    : FTimer(new QTimer(window)), FInterval(intervalMs), FOnTimer(std::move(onTimer)) {
    FTimer->setInterval(intervalMs);
    // The handler may destroy this wrapper; it only touches members before calling out.
    QObject::connect(FTimer, &QTimer::timeout, FTimer, [this] {
        if (FOnTimer) FOnTimer();
    });
    SetEnabled(enabled);
}

TQtTimer::~TQtTimer() {
    if (!FTimer) return;  // the window, and its timers with it, went first
    // The wrapper may be destroyed from its own timeout handler, so the QTimer goes later.
    FTimer->stop();
    FTimer->disconnect();
    FTimer->deleteLater();
}

void TQtTimer::SetInterval(int ms) {
    FInterval = ms;
    if (!FTimer) return;
    const bool running = FTimer->isActive();
    FTimer->setInterval(ms);
    if (running) FTimer->start();  // a running timer starts its new interval from now
}

void TQtTimer::SetEnabled(bool enabled) {
    if (!FTimer) return;
    if (enabled && FInterval > 0)
        FTimer->start();  // (re)starts the interval
    else
        FTimer->stop();
}

bool TQtTimer::Enabled() const { return FTimer && FTimer->isActive(); }

TNativeHostWidget::TNativeHostWidget(QWidget* parent) : QWidget(parent) {
    // A window of its own, so a browser's window can be embedded as its child; the
    // window's ancestors stay plain widgets.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAutoFillBackground(true);
}

void TNativeHostWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (OnResize) OnResize({0, 0, event->size().width(), event->size().height()});
}

TQtBrowserHost::TQtBrowserHost(TClientArea* area, bool clientAligned, const TRect& bounds,
                               bool visible)
    : FWidget(new TNativeHostWidget(area)) {
    if (clientAligned)
        area->AddClientAligned(FWidget);
    else
        FWidget->setGeometry(bounds.X, bounds.Y, bounds.Width, bounds.Height);
    FWidget->winId();  // create the native window now, so Handle() is valid at once
    FWidget->setVisible(visible);
}

TQtBrowserHost::~TQtBrowserHost() { delete FWidget.data(); }

NativeWindow TQtBrowserHost::Handle() {
    return FWidget ? static_cast<NativeWindow>(FWidget->winId()) : 0;
}

void TQtBrowserHost::SetVisible(bool visible) {
    if (!FWidget) return;
    FWidget->setVisible(visible);
    if (visible) FWidget->raise();
}

bool TQtBrowserHost::Visible() const { return FWidget && !FWidget->isHidden(); }

TRect TQtBrowserHost::ClientRect() const {
    if (!FWidget) return {};
    return {0, 0, FWidget->width(), FWidget->height()};
}

void TQtBrowserHost::SetOnResize(std::function<void(const TRect&)> onResize) {
    if (FWidget) FWidget->OnResize = std::move(onResize);
}

}  // namespace lorivan::platform::qt
