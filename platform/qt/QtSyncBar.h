// The sync status bar on Qt: a painted strip along the bottom of the form's client area.
// What it shows and where each text goes is decided by offline/SyncBar; this only measures
// text in its font and paints.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "platform/Toolkit.h"

namespace lorivan::platform::qt {

class TClientArea;

class TSyncBarWidget final : public QWidget {
public:
    explicit TSyncBarWidget(QWidget* parent);

    void Display(const TSyncBarView& view);
    const TSyncBarView& View() const { return FView; }
    std::function<void()> OnClick;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TSyncBarView FView;
};

class TQtSyncBar final : public ISyncBar {
public:
    explicit TQtSyncBar(TClientArea* area);
    ~TQtSyncBar() override;

    void Display(const TSyncBarView& view) override;
    const TSyncBarView& View() const override;
    bool Visible() const override;
    void SetHeight(int pixels) override;
    int Height() const override;
    void SetOnClick(std::function<void()> onClick) override;

    // The widget itself, for tests that paint it.
    TSyncBarWidget* Widget() const { return FWidget; }

private:
    QPointer<TClientArea> FArea;
    QPointer<TSyncBarWidget> FWidget;
    TSyncBarView FEmpty;
};

}  // namespace lorivan::platform::qt
