// Finds the remote image addresses a stored HTML body names, the way the mail page reads
// them, so the store fetches only what the message itself shows.
#pragma once

#include <string>
#include <string_view>

namespace lorivan::store {

// True when an <img> of `html` has `source` as its src, data-src, data-original or
// data-lazy-src (entities decoded; a "//" address counts as "https:" + it).
bool HtmlHasImageSource(std::string_view html, std::string_view source);

// The text of an attribute value with character references decoded.
std::string DecodeAttribute(std::string_view value);

}  // namespace lorivan::store
