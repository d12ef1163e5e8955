// UTF-8 and UTF-16 conversions and the system's error texts, shared by the Win32 seams.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace lorivan::platform::win {

// Invalid UTF-8 becomes U+FFFD, as the system's own conversion does without strict flags.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for `error` (FormatMessageW), without its trailing line break;
// "Error N" when the system has no text for it.
std::string SystemErrorText(DWORD error);

// Raises TSystemError with the system's text for GetLastError() (or `error`).
[[noreturn]] void RaiseLastError(DWORD error = GetLastError());

// Owns one kernel handle; INVALID_HANDLE_VALUE and null both mean "none".
class THandle {
public:
    THandle() = default;
    explicit THandle(HANDLE handle) : FHandle(handle) {}
    ~THandle() { Reset(); }
    THandle(THandle&& other) noexcept : FHandle(other.Release()) {}
    THandle& operator=(THandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;

    HANDLE Get() const { return FHandle; }
    explicit operator bool() const { return FHandle && FHandle != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE handle = FHandle;
        FHandle = nullptr;
        return handle;
    }
    void Reset(HANDLE handle = nullptr) {
        if (*this) CloseHandle(FHandle);
        FHandle = handle;
    }

private:
    HANDLE FHandle = nullptr;
};

}  // namespace lorivan::platform::win
