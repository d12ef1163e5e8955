/*
 * Writes numbers with the user's decimal and thousands separators. UserNumberFormat reads these
 * from the environment's locale, and the formatting functions take them as a parameter, so they do
 * not consult a global locale. Digits are grouped in threes in one shared helper.
 */
#include "dialogs/Formats.h"

#include <langinfo.h>
#include <locale.h>

#include <cmath>

namespace lorivan::dialogs {

TNumberFormat UserNumberFormat() {
    TNumberFormat format;
    // The empty name selects the user's environment settings; the process's own locale is not
    // changed.
    locale_t user = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (!user) return format;
    // Copied into strings, because the returned pointers may not be used after freelocale.
    const std::string decimal = ::nl_langinfo_l(RADIXCHAR, user);
    const std::string thousands = ::nl_langinfo_l(THOUSEP, user);
    ::freelocale(user);
    // The C locale groups nothing: that is no choice of the user's, so the interface's own
    // Czech format stays.
    if (thousands.empty()) return format;
    format.Decimal = decimal.empty() ? "," : decimal;
    format.Thousands = thousands;
    return format;
}

namespace {

std::string Grouped(std::uint64_t whole, const std::string& separator) {
    std::string digits = std::to_string(whole);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Separates where the digits left are a multiple of three: 1234567 breaks before "2" and
        // "5".
        if (i != 0 && (digits.size() - i) % 3 == 0) out += separator;
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace

std::string FormatNumber(double value, int maxDecimals, int minDecimals, const TNumberFormat& format) {
    const bool negative = value < 0;
    double scale = 1;
    for (int i = 0; i < maxDecimals; ++i) scale *= 10;
    // Rounds once on the scaled integer, so a carry reaches the whole part: 1.999 with two
    // decimals becomes 200, then 2 and "00".
    const auto scaled = static_cast<std::uint64_t>(std::llround(std::fabs(value) * scale));
    const auto factor = static_cast<std::uint64_t>(scale);
    const std::uint64_t whole = scaled / factor;
    std::string fraction;
    if (maxDecimals > 0) {
        fraction = std::to_string(scaled % factor);
        // Restores leading zeros: 0.05 scales to 5 and needs "05".
        fraction.insert(0, static_cast<std::size_t>(maxDecimals) - fraction.size(), '0');
        while (static_cast<int>(fraction.size()) > minDecimals && fraction.back() == '0') fraction.pop_back();
    }
    // A negative value that rounds to zero gets no minus sign.
    std::string out = (negative && scaled != 0) ? "-" : "";
    out += Grouped(whole, format.Thousands);
    if (!fraction.empty()) out += format.Decimal + fraction;
    return out;
}

std::string FormatCount(std::int64_t value, const TNumberFormat& format) {
    // Adding 1 before negating avoids overflow for the smallest 64-bit value.
    const std::uint64_t magnitude =
        value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    return (value < 0 ? "-" : "") + Grouped(magnitude, format.Thousands);
}

std::string FormatByteSize(std::int64_t bytes, const TNumberFormat& format) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at TiB, the last unit; 1536 bytes become 1.5 KiB.
    while (unit < 4 && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    return FormatNumber(value, 2, 0, format) + " " + units[unit];
}

}  // namespace lorivan::dialogs
