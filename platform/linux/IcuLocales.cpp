// The locale seam on Linux, from ICU: CLDR's native names and the collation of the user's
// locale (LC_ALL, LC_MESSAGES or LANG).
#include "platform/Locales.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace lorivan::platform {

namespace {

std::string Utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string NativeLocaleName(const std::string& code) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(code, status);
    if (U_FAILURE(status) || locale.isBogus() || !*locale.getLanguage()) return {};
    // ICU repeats a code it has no name for; the system then knows no such locale.
    icu::UnicodeString part;
    if (Utf8(locale.getDisplayLanguage(locale, part)) == locale.getLanguage()) return {};
    if (*locale.getCountry() && Utf8(locale.getDisplayCountry(locale, part)) == locale.getCountry())
        return {};
    icu::UnicodeString name;
    return Utf8(locale.getDisplayName(locale, name));
}

int CompareForUser(const std::string& a, const std::string& b) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !collator) return a.compare(b);
    collator->setStrength(icu::Collator::SECONDARY);  // letters and accents, not case
    return collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
}

// Debian's Chromium keeps its packs here.
std::string RuntimeLocalesFolder() { return "/usr/lib/chromium/locales/"; }

}  // namespace lorivan::platform
