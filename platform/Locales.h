// The locale seam: the system's native names of languages, its collation for the user, and
// where the browser runtime keeps its locale packs.
#pragma once

#include <string>

namespace lorivan::platform {

// The locale's name in its own language as the system words it ("Deutsch (Deutschland)" for
// de-DE, "español (Latinoamérica)" for es-419); empty when the system knows no such locale.
std::string NativeLocaleName(const std::string& code);

// Compares two texts with the user's collation, ignoring case: below, at or above zero.
int CompareForUser(const std::string& a, const std::string& b);

// The runtime's "locales" folder, with a trailing separator.
std::string RuntimeLocalesFolder();

}  // namespace lorivan::platform
