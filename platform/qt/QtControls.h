// The form's timers and browser host controls on Qt.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "platform/Toolkit.h"

namespace lorivan::platform::qt {

class TClientArea;

// A window timer: a QTimer owned by the window, so it never fires after the window is gone.
class TQtTimer final : public IWindowTimer {
public:
    TQtTimer(QObject* window, int intervalMs, bool enabled, std::function<void()> onTimer);
    ~TQtTimer() override;

    void SetInterval(int ms) override;
    int Interval() const override { return FInterval; }
    void SetEnabled(bool enabled) override;
    bool Enabled() const override;

private:
    QPointer<QTimer> FTimer;
    int FInterval;
    std::function<void()> FOnTimer;
};

// A native child window that hosts a browser's own window (an X11 window on Linux).
class TNativeHostWidget final : public QWidget {
public:
    explicit TNativeHostWidget(QWidget* parent);
    std::function<void(const TRect&)> OnResize;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class TQtBrowserHost final : public IBrowserHost {
public:
    TQtBrowserHost(TClientArea* area, bool clientAligned, const TRect& bounds, bool visible);
    ~TQtBrowserHost() override;

    NativeWindow Handle() override;
    void SetVisible(bool visible) override;
    bool Visible() const override;
    TRect ClientRect() const override;
    void SetOnResize(std::function<void(const TRect&)> onResize) override;

private:
    QPointer<TNativeHostWidget> FWidget;
};

}  // namespace lorivan::platform::qt
