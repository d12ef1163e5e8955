// Small operating-system facilities on Windows.
#pragma once

#include <string>

#include "platform/System.h"
#include "platform/win/WinText.h"

namespace lorivan::platform::win {

// A named manual-reset event, created not signalled; Signal sets it for good.
class TWinNamedEvent : public INamedEvent {
public:
    // Null when the event cannot be created.
    static std::unique_ptr<TWinNamedEvent> Create(const std::string& name);
    explicit TWinNamedEvent(THandle event) : FEvent(std::move(event)) {}
    void Signal() override;

private:
    THandle FEvent;
};

class TWinSystem : public ISystem {
public:
    std::unique_ptr<INamedEvent> CreateNamedEvent(const std::string& name) override;
    // ShellExecuteExW with the "open" verb and no error dialog; true when the handler started.
    bool ShellOpen(const std::string& target) override;
    // InternetGetConnectedState.
    bool IsConnected() override;
    std::uint64_t TickCount64() override;
    // The primary button, which is the right one when the user swapped them.
    bool LeftMouseButtonDown() override;
    // With a trailing "\".
    std::string ApplicationFolder() override;
    std::string LocalAppDataFolder() override;
};

}  // namespace lorivan::platform::win
