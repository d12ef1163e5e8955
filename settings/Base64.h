// The settings file's Base64: the shared coder, with a reader that skips CR and LF only.
#pragma once

#include <optional>
#include <string>

#include "platform/Base64.h"
#include "platform/Types.h"

namespace lorivan::settings {

// Lines of `lineLength` characters joined by CR LF; 0 gives one line.
inline std::string Base64Encode(const platform::TBytes& bytes, std::size_t lineLength = 0) {
    return platform::Base64Encode(bytes, lineLength);
}

// Decodes the text, skipping CR and LF; nullopt for any other character outside the
// alphabet, misplaced padding or a length that is not a whole number of groups.
inline std::optional<platform::TBytes> Base64Decode(const std::string& text) {
    return platform::Base64DecodeBytes(text, {.SkipLineBreaks = true});
}

}  // namespace lorivan::settings
