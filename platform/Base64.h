// Base64 text of binary data (RFC 4648 standard alphabet), shared by every part of the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace lorivan::platform {

// What a decoder tolerates beyond canonical, padded, unbroken text.
struct TBase64Rules {
    bool SkipLineBreaks = false;   // CR and LF anywhere are ignored (wrapped text)
    bool PaddingOptional = false;  // a last group of 2 or 3 characters may omit its '='
    bool ZeroPadBits = false;      // the unused bits of the last group must be zero,
                                   // so that every byte string has exactly one text
};

// Lines of `lineLength` characters joined by CR LF; 0 gives one line.
std::string Base64Encode(std::string_view bytes, std::size_t lineLength = 0);
std::string Base64Encode(const TBytes& bytes, std::size_t lineLength = 0);

// nullopt for a character outside the alphabet (other than those the rules skip), padding
// anywhere but at the end, more than two '=' or a length that is not a whole number of groups.
std::optional<std::string> Base64Decode(std::string_view text, TBase64Rules rules = {});
std::optional<TBytes> Base64DecodeBytes(std::string_view text, TBase64Rules rules = {});

}  // namespace lorivan::platform
