// Base64 as the protocol carries binary bodies.
#pragma once

#include <optional>
#include <string>

namespace lorivan::platform::cdp {

std::string Base64Encode(const std::string& data);
// Empty optional when the text is not valid base64.
std::optional<std::string> Base64Decode(const std::string& text);

}  // namespace lorivan::platform::cdp
