// The runtime's numeric network error codes for the protocol's "net::ERR_..." texts.
#pragma once

#include <string>

namespace lorivan::platform::cdp {

constexpr int kErrFailed = -2;
constexpr int kErrAborted = -3;

// "net::ERR_NAME_NOT_RESOLVED" (or without the prefix) -> -105. Unknown names give -2
// (failed); an empty text gives 0.
int NetErrorCode(const std::string& errorText);

}  // namespace lorivan::platform::cdp
