/*
 * Provides events, launching, input state and folder paths through thin wrappers over Win32 calls.
 * The folder functions fit their buffer to the text and return an empty string when the system
 * gives none.
 */
#include "platform/win/WinSystem.h"

#include <shellapi.h>
#include <wininet.h>

#include <cstdlib>

namespace lorivan::platform::win {

std::unique_ptr<TWinNamedEvent> TWinNamedEvent::Create(const std::string& name) {
    // If an event of this name already exists, the call opens it and its present state stays.
    THandle event(CreateEventW(nullptr, TRUE, FALSE, Widen(name).c_str()));
    if (!event) return nullptr;
    return std::make_unique<TWinNamedEvent>(std::move(event));
}

void TWinNamedEvent::Signal() { SetEvent(FEvent.Get()); }

std::unique_ptr<INamedEvent> TWinSystem::CreateNamedEvent(const std::string& name) {
    return TWinNamedEvent::Create(name);
}

bool TWinSystem::ShellOpen(const std::string& target) {
    const std::wstring file = Widen(target);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOASYNC makes the call finish the launch before it returns, which matters on a
    // thread that ends soon or pumps no messages.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) != FALSE;
}

bool TWinSystem::IsConnected() {
    DWORD flags = 0;
    return InternetGetConnectedState(&flags, 0) != FALSE;
}

std::uint64_t TWinSystem::TickCount64() { return GetTickCount64(); }

bool TWinSystem::LeftMouseButtonDown() {
    // GetAsyncKeyState reads the physical buttons, so the swap has to be applied here.
    const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    return (GetAsyncKeyState(button) & 0x8000) != 0;
}

std::string TWinSystem::ApplicationFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut and the returned length equals the buffer size, so the
        // buffer doubles: 260, 520, 1040.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return Narrow(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1));
}

std::string TWinSystem::LocalAppDataFolder() {
    const DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), size);
    // The size above counts the terminator, this length does not: 21 and 20 for a 20-character
    // value.
    value.resize(length);
    return Narrow(value);
}

}  // namespace lorivan::platform::win
