// A release of the program: its four-part version, its release date, and for a release
// description the installer's size and digest; the rules that read and compare them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lorivan::update {

// A calendar date; all zero means none.
struct TReleaseDate {
    int Year = 0, Month = 0, Day = 0;
    bool Empty() const { return Year == 0; }
    auto operator<=>(const TReleaseDate&) const = default;
};

struct TMailerRelease {
    std::string Version;              // four dot-separated numbers
    std::uint64_t VersionNumber = 0;  // the four numbers, 16 bits each, first one highest; 0: none
    TReleaseDate ReleaseDate;
    std::int64_t Size = 0;            // installer size (release descriptions only)
    std::string SHA256;               // installer digest, 64 upper-case hex (descriptions only)

    bool Empty() const { return VersionNumber == 0; }
    // "Verze 1.2.0.0  ·  Vydáno 18.12.2026", or "Verze nezjištěna".
    std::string DisplayText() const;
};

// A failure whose text is shown to the user as it is.
class TUpdateError : public std::runtime_error {
public:
    explicit TUpdateError(const std::string& text) : std::runtime_error(text) {}
};

inline constexpr std::int64_t kLargestInstaller = 1073741824;  // 1 GiB

// Exactly four canonical decimal parts of at most 65535, not all zero.
bool ParseVersionNumber(const std::string& text, std::uint64_t& number);
// "yyyy-mm-dd" of a real calendar day.
bool ParseReleaseDate(const std::string& text, TReleaseDate& date);
// A release date as the program's version comment writes it: "dd.mm.yyyy" or "yyyy-mm-dd"
// (trimmed); any other form gives no date.
TReleaseDate DateFromComment(const std::string& comment);
// The running program's release from the version and date compiled into it.
TMailerRelease ProgramRelease(const std::string& version, const std::string& dateComment);
// A program whose own version is unknown is never offered anything; an online release must
// be higher and not dated before the installed one.
bool IsNewerRelease(const TMailerRelease& installed, const TMailerRelease& online);
// The release description's JSON; raises TUpdateError with the first failing check's text.
TMailerRelease ParseReleaseDescription(const std::string& text);

}  // namespace lorivan::update
