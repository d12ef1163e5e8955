// The browser runtime's interface languages: the locale packs present in its "locales" folder.
#pragma once

#include <string>
#include <vector>

namespace lorivan::settings {

// The runtime's locale packs beside its executable, with a trailing "/"
// (Debian's Chromium keeps them in /usr/lib/chromium/locales/).
std::string LocalesFolder();

// 2 or 3 letters a-z, optionally "-" and either 2 letters A-Z or 3 digits.
bool IsLocaleCode(const std::string& code);

// `code` when it is valid and its pack exists in `localesFolder`; else "cs" when that pack
// exists; else "en-US".
std::string NormalizeChromiumLocale(const std::string& code,
                                    const std::string& localesFolder = LocalesFolder());

// A readable name for the options dialog: the code's own-language name where known,
// else the code itself.
std::string LocaleDisplayName(const std::string& code);

// "name=code" for every valid pack in the folder, sorted case-insensitively.
std::vector<std::string> ListChromiumLocales(const std::string& localesFolder = LocalesFolder());

}  // namespace lorivan::settings
