#include "settings/Locales.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace lorivan::settings {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string WithSlash(const std::string& folder) {
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + "/";
}

// A regular file (or a link to one); folders named like packs do not count.
bool PackExists(const std::string& folder, const std::string& code) {
    if (folder.empty()) return false;
    struct stat info {};
    const std::string path = WithSlash(folder) + code + ".pak";
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A sort key close to a Latin collation: letters with diacritics sort with their base
// letter, ASCII case is ignored, and ties keep a stable byte order.
std::string CollationKey(const std::string& text) {
    static const std::pair<const char*, char> folds[] = {
        {"á", 'a'}, {"ä", 'a'}, {"à", 'a'}, {"â", 'a'}, {"ã", 'a'}, {"å", 'a'}, {"ą", 'a'},
        {"č", 'c'}, {"ç", 'c'}, {"ć", 'c'}, {"ď", 'd'}, {"é", 'e'}, {"ě", 'e'}, {"è", 'e'},
        {"ê", 'e'}, {"ë", 'e'}, {"ę", 'e'}, {"í", 'i'}, {"î", 'i'}, {"ï", 'i'}, {"ì", 'i'},
        {"ĺ", 'l'}, {"ľ", 'l'}, {"ł", 'l'}, {"ň", 'n'}, {"ñ", 'n'}, {"ń", 'n'}, {"ó", 'o'},
        {"ô", 'o'}, {"ö", 'o'}, {"ò", 'o'}, {"õ", 'o'}, {"ő", 'o'}, {"ř", 'r'}, {"ŕ", 'r'},
        {"š", 's'}, {"ś", 's'}, {"ť", 't'}, {"ú", 'u'}, {"ů", 'u'}, {"ü", 'u'}, {"ù", 'u'},
        {"û", 'u'}, {"ű", 'u'}, {"ý", 'y'}, {"ž", 'z'}, {"ź", 'z'}, {"ż", 'z'},
        {"Á", 'a'}, {"Ä", 'a'}, {"Č", 'c'}, {"Ď", 'd'}, {"É", 'e'}, {"Ě", 'e'}, {"Í", 'i'},
        {"Ľ", 'l'}, {"Ň", 'n'}, {"Ó", 'o'}, {"Ö", 'o'}, {"Ř", 'r'}, {"Š", 's'}, {"Ť", 't'},
        {"Ú", 'u'}, {"Ů", 'u'}, {"Ü", 'u'}, {"Ý", 'y'}, {"Ž", 'z'}, {"Ł", 'l'}, {"Ś", 's'}};
    std::string key;
    for (std::size_t i = 0; i < text.size();) {
        bool folded = false;
        for (const auto& [from, to] : folds) {
            const std::size_t n = std::char_traits<char>::length(from);
            if (text.compare(i, n, from) == 0) {
                key.push_back(to);
                i += n;
                folded = true;
                break;
            }
        }
        if (folded) continue;
        const char c = text[i++];
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return key;
}

}  // namespace

std::string LocalesFolder() { return "/usr/lib/chromium/locales/"; }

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
    return code;
}

std::vector<std::string> ListChromiumLocales(const std::string& localesFolder) {
    std::vector<std::string> entries;
    DIR* dir = localesFolder.empty() ? nullptr : ::opendir(localesFolder.c_str());
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pak") != 0) continue;
        const std::string code = name.substr(0, name.size() - 4);
        if (!IsLocaleCode(code) || !PackExists(localesFolder, code)) continue;
        entries.push_back(LocaleDisplayName(code) + "=" + code);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        const std::string ka = CollationKey(a), kb = CollationKey(b);
        return ka != kb ? ka < kb : a < b;
    });
    return entries;
}

}  // namespace lorivan::settings
