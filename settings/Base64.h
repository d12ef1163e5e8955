// Base64 text of binary data (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <string>

#include "platform/Types.h"

namespace lorivan::settings {

// Lines of `lineLength` characters joined by CR LF; 0 gives one line.
std::string Base64Encode(const platform::TBytes& bytes, std::size_t lineLength = 0);

// Decodes the text, skipping CR and LF; nullopt for any other character outside the
// alphabet, misplaced padding or a length that is not a whole number of groups.
std::optional<platform::TBytes> Base64Decode(const std::string& text);

}  // namespace lorivan::settings
