// The main form as a real Qt window: a QMainWindow whose client area holds the status label
// and the browser host controls.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/Toolkit.h"

namespace lorivan::platform::qt {

class TQtWindow;

// Where posted messages go. Shared with any thread that posts, so that a message posted
// while (or after) the window is destroyed is dropped instead of reaching a dead window.
struct TPostTarget {
    std::mutex Lock;
    TQtWindow* Window = nullptr;
};

class TQtMainForm final : public IMainForm {
public:
    TQtMainForm(IFormEvents& events, int clientWidth, int clientHeight, int minWidth,
                int minHeight, const std::string& caption,
                std::shared_ptr<const std::string> applicationTitle);
    ~TQtMainForm() override;
    TQtMainForm(const TQtMainForm&) = delete;
    TQtMainForm& operator=(const TQtMainForm&) = delete;

    void SetCaption(const std::string& caption) override;
    std::string Caption() const override;
    int Dpi() const override;
    NativeWindow Handle() override;
    void PostMessage(uint32_t message, intptr_t wParam = 0, intptr_t lParam = 0) override;
    std::unique_ptr<IWindowTimer> CreateTimer(int intervalMs, bool enabled,
                                              std::function<void()> onTimer) override;
    void SetStatusText(const std::string& text) override;
    std::string StatusText() const override;
    void SetStatusVisible(bool visible) override;
    bool StatusVisible() const override;
    std::unique_ptr<ISyncBar> CreateSyncBar() override;
    std::unique_ptr<IBrowserHost> CreateBrowserHost(bool clientAligned, const TRect& bounds,
                                                    bool visible) override;
    TMessageResult MessageBox(TMessageKind kind, const std::string& text,
                              TMessageButtons buttons, TMessageResult defaultButton,
                              const std::string& caption = {}) override;
    TMessageResult AskQuestion(const TQuestionDialog& question) override;
    std::string ChooseSaveFile(const std::string& name) override;
    std::string ChooseSaveFolder() override;
    TRect Bounds() const override;
    void SetBounds(const TRect& bounds) override;
    bool Maximized() const override;
    void SetMaximized(bool maximized) override;
    void Show() override;
    void Hide() override;
    bool Visible() const override;
    void Close() override;
    IDialogHost* Dialogs() override;
    bool Minimized() const override;
    std::vector<TMonitor> Monitors() const override;

private:
    void WatchDisplays(IFormEvents& events);
    std::unique_ptr<TQtWindow> FWindow;
    std::shared_ptr<TPostTarget> FTarget;
    std::shared_ptr<const std::string> FApplicationTitle;
    std::unique_ptr<IDialogHost> FDialogs;  // made on first use
};

}  // namespace lorivan::platform::qt
