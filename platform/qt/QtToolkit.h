// The window toolkit seam on Qt 6 Widgets.
#pragma once

#include <memory>
#include <string>

#include "platform/Toolkit.h"

class QApplication;

namespace lorivan::platform::qt {

class TQtToolkit final : public IToolkit {
public:
    // Qt keeps references to argc and argv for the life of the application.
    TQtToolkit(int& argc, char** argv);
    ~TQtToolkit() override;
    TQtToolkit(const TQtToolkit&) = delete;
    TQtToolkit& operator=(const TQtToolkit&) = delete;

    std::unique_ptr<IMainForm> CreateMainForm(IFormEvents& events, int clientWidth,
                                              int clientHeight, int minWidth, int minHeight,
                                              const std::string& caption) override;
    int Run() override;
    void SetApplicationTitle(const std::string& title) override;
    void QueueToMain(std::function<void()> work) override;

private:
    std::unique_ptr<QApplication> FApplication;
    // Shared with the forms: the title of their message boxes.
    std::shared_ptr<std::string> FTitle;
};

}  // namespace lorivan::platform::qt
