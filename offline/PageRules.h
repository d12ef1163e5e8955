// Rules the offline hub applies to page addresses and page texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorivan::offline {

// Page kinds that may bind the offline channel.
inline constexpr std::string_view kKindWeb = "web";        // online mailbox page
inline constexpr std::string_view kKindShell = "shell";    // local mail page
inline constexpr std::string_view kKindDetail = "detail";  // local message window

// The longest text a page may send through the channel, in UTF-16 code units.
inline constexpr std::size_t kMaxPageText = 33554432;

// "web", "shell", "detail" or empty for an address of `origin`; case-sensitive.
std::string OfflinePageKind(const std::string& origin, const std::string& url);

// `text` as a JSON string literal that can be placed in script source. Invalid UTF-8
// becomes U+FFFD, so the literal is always valid text.
std::string JsonString(std::string_view text);

// A page token: "{" + 36 hexadecimal digits or "-" + "}".
bool IsPageToken(std::string_view token);

bool IsValidUtf8(std::string_view text);

// Length of UTF-8 text counted in UTF-16 code units, the measure page limits use.
std::size_t Utf16Length(std::string_view text);

}  // namespace lorivan::offline
