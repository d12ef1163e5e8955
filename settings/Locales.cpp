#include "settings/Locales.h"

#include <algorithm>
#include <filesystem>

#include "platform/Locales.h"

namespace lorivan::settings {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

namespace fs = std::filesystem;

// UTF-8 names both ways, also where the system's own file names are UTF-16.
fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string TextOf(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A regular file (or a link to one); folders named like packs do not count.
bool PackExists(const std::string& folder, const std::string& code) {
    if (folder.empty()) return false;
    std::error_code error;
    return fs::is_regular_file(PathOf(folder) / PathOf(code + ".pak"), error);
}

}  // namespace

std::string LocalesFolder() { return platform::RuntimeLocalesFolder(); }

bool IsLocaleCode(const std::string& code) {
    if (code.size() < 2 || code.size() > 7) return false;
    std::size_t language = 0;
    while (language < code.size() && IsLower(code[language])) ++language;
    if (language < 2 || language > 3) return false;
    if (language == code.size()) return true;
    if (code[language] != '-') return false;
    const std::string region = code.substr(language + 1);
    if (region.size() == 2) return IsUpper(region[0]) && IsUpper(region[1]);
    if (region.size() == 3) return std::all_of(region.begin(), region.end(), IsDigit);
    return false;
}

std::string NormalizeChromiumLocale(const std::string& code, const std::string& localesFolder) {
    if (IsLocaleCode(code) && PackExists(localesFolder, code)) return code;
    if (PackExists(localesFolder, "cs")) return "cs";
    return "en-US";
}

std::string LocaleDisplayName(const std::string& code) {
    if (code == "cs") return "Čeština";
    if (code == "sk") return "Slovenčina";
    std::string name = platform::NativeLocaleName(code);
    if (name.empty()) return code;
    if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::vector<std::string> ListChromiumLocales(const std::string& localesFolder) {
    std::vector<std::string> entries;
    if (localesFolder.empty()) return entries;
    std::error_code error;
    for (fs::directory_iterator it(PathOf(localesFolder), error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() != ".pak") continue;
        const std::string code = TextOf(path.stem());
        if (!IsLocaleCode(code) || !PackExists(localesFolder, code)) continue;
        entries.push_back(LocaleDisplayName(code) + "=" + code);
    }
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        const int order = platform::CompareForUser(a, b);
        return order != 0 ? order < 0 : a < b;
    });
    return entries;
}

}  // namespace lorivan::settings
