// Small value types shared by the platform seams.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lorivan::platform {

// A native window handle (an X11 window id on Linux).
using NativeWindow = std::uintptr_t;

struct TRect {
    int X = 0, Y = 0, Width = 0, Height = 0;
    bool operator==(const TRect&) const = default;
};

// Header lists keep order and duplicates; names compare case-insensitively where looked up.
using THeaders = std::vector<std::pair<std::string, std::string>>;

std::string HeaderValue(const THeaders& headers, const std::string& name);

using TBytes = std::vector<std::uint8_t>;

// A failure of an operating-system facility, carrying the system's own error text.
class TSystemError : public std::runtime_error {
public:
    explicit TSystemError(const std::string& text) : std::runtime_error(text) {}
};

// Text for an errno value, as the C library words it.
std::string ErrnoText(int error);

}  // namespace lorivan::platform
