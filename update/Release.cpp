/*
 * Reads version numbers, dates and release descriptions under strict rules and decides whether one
 * release is newer than another. The program's own release comes from two plain texts, an online
 * one from JSON whose checks throw an error in the user's language. Both pass through
 * ParseVersionNumber and ParseReleaseDate, which makes their numbers and dates directly
 * comparable.
 */
#include "update/Release.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorivan::update {

namespace {

bool AllDigits(const std::string& text) {
    // Without this an empty part, as in "1..2.3", would count as digits and reach the number
    // conversion.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ValidDay(int year, int month, int day) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it serves as an index into the table below.
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::vector<std::string> Split(const std::string& text, char separator) {
    // Starts with one empty part, so n separators give n + 1 parts: "" gives one and "1." gives
    // two.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A JSON number as its text shows it: digits only, so 1e6, 1.0 and -1 never pass.
bool PlainInteger(const nlohmann::json& value, std::int64_t& number) {
    if (!value.is_number_integer() && !value.is_number_unsigned()) return false;
    const std::string text = value.dump();
    // The largest std::int64_t has 19 digits, yet not every 19-digit number fits:
    // 9999999999999999999 gets past this line and is refused when stoll throws.
    if (!AllDigits(text) || text.size() > 19) return false;
    try {
        number = std::stoll(text);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

std::string TMailerRelease::DisplayText() const {
    if (Version.empty()) return "Verze nezjištěna";
    std::string text = "Verze " + Version;
    if (!ReleaseDate.Empty()) {
        char date[16];
        std::snprintf(date, sizeof date, "%02d.%02d.%04d", ReleaseDate.Day, ReleaseDate.Month, ReleaseDate.Year);
        text += "  \u00b7  Vydáno ";
        text += date;
    }
    return text;
}

bool ParseVersionNumber(const std::string& text, std::uint64_t& number) {
    number = 0;
    const std::vector<std::string> parts = Split(text, '.');
    if (parts.size() != 4) return false;
    for (const std::string& part : parts) {
        // Five digits are enough for 65535 and keep stoul far from overflow.
        if (!AllDigits(part) || part.size() > 5) return false;
        const unsigned long value = std::stoul(part);
        // Turning the value back into text refuses leading zeros: "01" becomes 1, whose text "1"
        // differs.
        if (value > 65535 || std::to_string(value) != part) return false;
        number = number * 65536 + value;
    }
    return number != 0;
}

bool ParseReleaseDate(const std::string& text, TReleaseDate& date) {
    // Cleared first, so a refused text leaves the empty date. DateFromComment depends on this, as
    // it ignores the result.
    date = {};
    // The fixed length and the digit test below ensure that the stoi calls get nothing but digits
    // and cannot throw.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
    const int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(5, 2)),
              day = std::stoi(text.substr(8, 2));
    if (!ValidDay(year, month, day)) return false;
    date = {year, month, day};
    return true;
}

TReleaseDate DateFromComment(const std::string& comment) {
    std::string text = Trim(comment);
    const std::vector<std::string> parts = Split(text, '.');
    // Turns "18.12.2026" into "2026-12-18". Parts are not padded, so "8.12.2026" becomes the
    // nine-character "2026-12-8" and gives no date.
    if (parts.size() == 3) text = parts[2] + "-" + parts[1] + "-" + parts[0];
    TReleaseDate date;
    ParseReleaseDate(text, date);
    return date;
}

TMailerRelease ProgramRelease(const std::string& version, const std::string& dateComment) {
    TMailerRelease release;
    release.Version = version;
    if (!ParseVersionNumber(version, release.VersionNumber)) return release;
    release.ReleaseDate = DateFromComment(dateComment);
    return release;
}

bool IsNewerRelease(const TMailerRelease& installed, const TMailerRelease& online) {
    // Dates compare by year, month and day, and equal dates pass. An installed release without a
    // date is all zeros and blocks nothing, whereas an undated online release loses against a
    // dated installed one.
    return installed.VersionNumber != 0 && installed.VersionNumber < online.VersionNumber &&
           !(online.ReleaseDate < installed.ReleaseDate);
}

TMailerRelease ParseReleaseDescription(const std::string& text) {
    // With exceptions switched off, broken JSON comes back as a discarded value, so the user sees
    // the text below instead of the parser's message.
    const nlohmann::json description = nlohmann::json::parse(text, nullptr, false);
    if (description.is_discarded() || !description.is_object())
        throw TUpdateError("Server neposlal platné údaje o vydání.");
    TMailerRelease release;
    // A missing or non-text member becomes a character that no version, date or digest may
    // contain, so the check that follows fails with its own message.
    auto text_of = [&](const char* name) -> std::string {
        const auto it = description.find(name);
        return it != description.end() && it->is_string() ? it->get<std::string>() : std::string("\x01");
    };
    release.Version = text_of("version");
    if (!ParseVersionNumber(release.Version, release.VersionNumber))
        throw TUpdateError("Server neposlal platné číslo verze.");
    if (!ParseReleaseDate(text_of("releaseDate"), release.ReleaseDate))
        throw TUpdateError("Server neposlal platné datum vydání.");
    const auto size = description.find("size");
    // The order matters: the iterator may be read only once it is known not to be the end. A size
    // of exactly kLargestInstaller still passes.
    if (size == description.end() || !PlainInteger(*size, release.Size) || release.Size < 1 ||
        release.Size > kLargestInstaller)
        throw TUpdateError("Server neposlal platnou velikost instalátoru.");
    std::string digest = text_of("sha256");
    bool hex = digest.size() == 64;
    // Works on the characters by reference, so lower-case digits are changed in place and the
    // stored digest is upper case however the server wrote it.
    for (char& c : digest) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) hex = false;
    }
    if (!hex) throw TUpdateError("Server neposlal platný kontrolní součet.");
    release.SHA256 = digest;
    return release;
}

}  // namespace lorivan::update
