#include "platform/Types.h"

#include <cstring>
#include <strings.h>

namespace lorivan::platform {

std::string HeaderValue(const THeaders& headers, const std::string& name) {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

std::string ErrnoText(int error) {
    char buffer[256] = {};
#ifdef _WIN32
    const char* text = strerror_s(buffer, sizeof buffer, error) == 0 ? buffer : nullptr;
#else
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
#endif
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

}  // namespace lorivan::platform
