// The locale seam on Windows: GetLocaleInfoEx, CompareStringEx and the packs beside the
// executable.
#include "platform/Locales.h"

#include "platform/win/WinSystem.h"
#include "platform/win/WinText.h"

namespace lorivan::platform {

std::string NativeLocaleName(const std::string& code) {
    wchar_t name[256];
    const int count = GetLocaleInfoEx(win::Widen(code).c_str(), LOCALE_SNATIVEDISPLAYNAME, name, 256);
    // The count includes the terminator: one character is an empty name.
    if (count <= 1) return {};
    return win::Narrow({name, static_cast<std::size_t>(count - 1)});
}

int CompareForUser(const std::string& a, const std::string& b) {
    const std::wstring wa = win::Widen(a), wb = win::Widen(b);
    const int result = CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, wa.c_str(),
                                       static_cast<int>(wa.size()), wb.c_str(),
                                       static_cast<int>(wb.size()), nullptr, nullptr, 0);
    return result == 0 ? wa.compare(wb) : result - CSTR_EQUAL;
}

std::string RuntimeLocalesFolder() { return win::TWinSystem().ApplicationFolder() + "locales\\"; }

}  // namespace lorivan::platform
