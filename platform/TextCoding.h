// Small text codings shared across the system: UTF-8 from code points and from UTF-16,
// and JSON string literals written straight into a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorivan::platform {

// Decodes one UTF-8 sequence at `at` (which must be inside `text`); returns its length, or 0
// when it is malformed: a stray or cut-off byte, an overlong form, a surrogate, or a code
// point above U+10FFFF.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, std::uint32_t& codePoint);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// UTF-16 code units as UTF-8 (byte-order mark already removed); nullopt for an odd byte
// count or an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::string_view bytes, bool bigEndian);

// Appends `text` as a JSON string literal: '"', '\', CR, LF and tab as short escapes, other
// control bytes as \u00XX, every other byte as it is. Grows `out` by at most 6 bytes per
// input byte plus 2, so a caller that reserves that much never has its buffer moved.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace lorivan::platform
