// The sync status bar on Qt: a painted strip along the bottom of the form's client area.
// What it shows and where each text goes is decided by offline/SyncBar; this only measures
// text in its font and paints.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QToolButton>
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
    // The window's commands: a small menu button at the right end and the context menu.
    void SetMenu(const std::vector<TMenuEntry>& entries, std::function<void(intptr_t)> onCommand);
    QMenu* Menu() const { return FMenu; }
    QToolButton* MenuButton() const { return FMenuButton; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceMenuButton();
    int TextWidth() const;

    TSyncBarView FView;
    QPointer<QMenu> FMenu;
    QPointer<QToolButton> FMenuButton;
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
    void SetMenu(std::vector<TMenuEntry> entries, std::function<void(intptr_t)> onCommand) override;

    // The widget itself, for tests that paint it.
    TSyncBarWidget* Widget() const { return FWidget; }

private:
    QPointer<TClientArea> FArea;
    QPointer<TSyncBarWidget> FWidget;
    TSyncBarView FEmpty;
};

}  // namespace lorivan::platform::qt
