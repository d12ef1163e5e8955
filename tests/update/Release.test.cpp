// The release rules as tables: version numbers, release dates, version comments, which
// release is newer, the display text, every check of the release description in its order,
// and the schedule of background checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "update/Release.h"
#include "update/ReleaseSchedule.h"

namespace lorivan::update {
namespace {

constexpr std::uint64_t Pack(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return (a << 48) | (b << 32) | (c << 16) | d;
}

// A version needs exactly four decimal parts from 0 to 65535, with no leading zeros, signs or
// spaces. The all-zero version is refused as well.
TEST(ReleaseRules, VersionNumbers) {
    struct TCase {
        const char* Text;
        bool Valid;
        std::uint64_t Number;
    };
    const std::vector<TCase> cases = {
        {"1.1.30.0", true, Pack(1, 1, 30, 0)},
        {"1.1.29.65535", true, Pack(1, 1, 29, 65535)},
        {"1.2.0.0", true, Pack(1, 2, 0, 0)},
        {"0.0.0.1", true, 1},
        {"65535.65535.65535.65535", true, Pack(65535, 65535, 65535, 65535)},
        {"1.1.30", false, 0},         // three parts
        {"1.1.30.0.0", false, 0},     // five parts
        {"1.01.30.0", false, 0},      // leading zero
        {"1.1.30.65536", false, 0},   // part too large
        {"0.0.0.0", false, 0},        // the number 0
        {"1.1.+3.0", false, 0},       // sign
        {"1.1. 3.0", false, 0},       // space
        {"1..3.0", false, 0},         // empty part
        {"", false, 0},
        {"1.1.30.0 ", false, 0},
        {"1.1.99999999999999999999.0", false, 0},
    };
    for (const TCase& c : cases) {
        // Starts from an arbitrary value so that a parser that reports success without writing the
        // number is caught. What the number holds after a failure is not checked.
        std::uint64_t number = 12345;
        EXPECT_EQ(ParseVersionNumber(c.Text, number), c.Valid) << c.Text;
        if (c.Valid) {
            EXPECT_EQ(number, c.Number) << c.Text;
        }
    }
    std::uint64_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(ParseVersionNumber("1.1.30.0", a));
    ASSERT_TRUE(ParseVersionNumber("1.1.29.65535", b));
    ASSERT_TRUE(ParseVersionNumber("1.2.0.0", c));
    // The closest possible neighbours: 29 * 65536 + 65535 is one less than 30 * 65536, so the
    // largest last part must still not reach the next third part.
    EXPECT_LT(b, a);
    EXPECT_LT(a, c);
}

// Dates must have the exact form of four, two and two digits with hyphens, and must exist in the
// calendar, leap years included.
TEST(ReleaseRules, ReleaseDates) {
    struct TCase {
        const char* Text;
        bool Valid;
        TReleaseDate Date;
    };
    const std::vector<TCase> cases = {
        {"2026-12-18", true, {2026, 12, 18}},
        {"2024-02-29", true, {2024, 2, 29}},   // leap year
        {"2000-02-29", true, {2000, 2, 29}},   // divisible by 400
        {"1900-02-29", false, {}},             // divisible by 100 only
        {"2026-02-30", false, {}},
        {"2026-02-29", false, {}},
        {"2026-04-31", false, {}},
        {"2026-13-01", false, {}},
        {"2026-00-10", false, {}},
        {"2026-01-00", false, {}},
        {"2026-1-18", false, {}},
        {"2026/12/18", false, {}},
        {"2026-12-18T", false, {}},
        {"20a6-12-18", false, {}},
        {"", false, {}},
    };
    for (const TCase& c : cases) {
        // Starts from a non-empty date. The invalid cases expect an empty one, so a failed parse
        // has to clear the output and not just return false.
        TReleaseDate date{1, 1, 1};
        EXPECT_EQ(ParseReleaseDate(c.Text, date), c.Valid) << c.Text;
        EXPECT_EQ(date, c.Date) << c.Text;
    }
}

// A comment counts as a date when, after trimming white space at both ends, it is exactly
// day.month.year or the hyphenated form. Anything else gives an empty date and no error.
TEST(ReleaseRules, VersionCommentDates) {
    struct TCase {
        const char* Comment;
        TReleaseDate Date;
    };
    const std::vector<TCase> cases = {
        {"18.12.2026", {2026, 12, 18}},
        {"2026-12-18", {2026, 12, 18}},
        {"  18.12.2026 \r\n", {2026, 12, 18}},
        {"8.12.2026", {}},      // day without its leading zero
        {"30.02.2026", {}},
        {"12/18/2026", {}},
        {"18.12.2026.1", {}},
        {"Vydáno 18.12.2026", {}},
        {"", {}},
    };
    for (const TCase& c : cases) EXPECT_EQ(DateFromComment(c.Comment), c.Date) << c.Comment;
    // Both spellings must lead to the same stored date, so releases built from either can be
    // compared.
    EXPECT_EQ(ProgramRelease("1.2.0.0", "18.12.2026").ReleaseDate, ProgramRelease("1.2.0.0", "2026-12-18").ReleaseDate);
    // Without a valid version the date is of no use: the release counts as empty, and its date is
    // dropped even when it could be parsed.
    EXPECT_TRUE(ProgramRelease("", "2026-12-18").Empty());
    EXPECT_TRUE(ProgramRelease("1.2", "2026-12-18").ReleaseDate.Empty()) << "no version, no date";
}

// Builds a release straight from text and ignores the parse results, so the tables can also
// describe releases with an unknown version or date. The version text is kept even if it does not
// parse.
TMailerRelease Release(const std::string& version, const std::string& date) {
    TMailerRelease release;
    release.Version = version;
    ParseVersionNumber(version, release.VersionNumber);
    ParseReleaseDate(date, release.ReleaseDate);
    return release;
}

// An online release is newer when its number is higher, the installed number is known, and its
// date is not before the installed one. A missing date sorts before every real date, so it blocks
// the update on the online side but not on the installed side.
TEST(ReleaseRules, NewerRelease) {
    struct TCase {
        TMailerRelease Installed, Online;
        bool Newer;
        const char* Why;
    };
    const std::vector<TCase> cases = {
        {Release("1.1.29.65535", "2026-12-01"), Release("1.1.30.0", "2026-12-18"), true, "higher and later"},
        {Release("1.1.30.0", "2026-12-18"), Release("1.1.30.1", "2026-12-18"), true, "same day"},
        {Release("1.1.30.0", "2026-12-01"), Release("1.2.0.0", ""), false, "online date missing: earlier than any"},
        {Release("1.1.30.0", ""), Release("1.2.0.0", "2026-12-18"), true, "installed date unknown"},
        {Release("1.1.30.0", "2026-12-18"), Release("1.1.30.0", "2026-12-19"), false, "equal version"},
        {Release("1.2.0.0", "2026-12-18"), Release("1.1.30.0", "2026-12-19"), false, "older version: no downgrade"},
        {Release("1.1.30.0", "2026-12-18"), Release("1.2.0.0", "2026-12-17"), false, "higher but dated earlier"},
        {Release("", ""), Release("1.2.0.0", "2026-12-18"), false, "own version unknown"},
        {Release("1.1.30.0", "2026-12-18"), TMailerRelease{}, false, "no online release"},
    };
    // The installed release is the first argument. Swapping the two would turn the refused
    // downgrade into an offer.
    for (const TCase& c : cases) EXPECT_EQ(IsNewerRelease(c.Installed, c.Online), c.Newer) << c.Why;
}

// The date is shown as day.month.year with leading zeros, so 2026-12-08 becomes 08.12.2026.
// Without a date the separator disappears too, and without a version a fixed text is shown.
TEST(ReleaseRules, DisplayText) {
    EXPECT_EQ(Release("1.2.0.0", "2026-12-08").DisplayText(), "Verze 1.2.0.0  \u00b7  Vydáno 08.12.2026");
    EXPECT_EQ(Release("1.2.0.0", "").DisplayText(), "Verze 1.2.0.0");
    EXPECT_EQ(TMailerRelease{}.DisplayText(), "Verze nezjištěna");
}

TEST(ReleaseRules, DescriptionChecksInOrder) {
    // 64 characters is the length of a SHA-256 digest in hexadecimal, so the cases below can make
    // it one too short or one too long.
    const std::string digest(64, 'a');
    // Pastes each value into the JSON as it stands, so strings must bring their own quotes. That
    // is what lets a case send a wrong type, such as the number 1.2 for the version. The extra
    // notes field shows that unknown fields do not matter.
    auto describe = [&](const std::string& version, const std::string& date, const std::string& size,
                        const std::string& sha) {
        return "{\"version\":" + version + ",\"releaseDate\":" + date + ",\"size\":" + size + ",\"sha256\":" + sha +
               ",\"notes\":\"ignored\"}";
    };
    const std::string good = describe("\"1.2.0.0\"", "\"2026-12-18\"", "65536", "\"" + digest + "\"");
    const char* kJson = "Server neposlal platné údaje o vydání.";
    const char* kVersion = "Server neposlal platné číslo verze.";
    const char* kDate = "Server neposlal platné datum vydání.";
    const char* kSize = "Server neposlal platnou velikost instalátoru.";
    const char* kDigest = "Server neposlal platný kontrolní součet.";
    struct TCase {
        std::string Text;
        const char* Message;  // null: accepted
    };
    // Fields are checked in the order version, date, size, digest, and the first bad one decides
    // the message. The size must be a plain JSON integer from 1 to 1073741824, which is 2^30: one
    // more is refused, and so are 1e6 and 1000000.0 although their values are whole. The digest
    // needs exactly 64 hexadecimal digits, so a g among them fails.
    const std::vector<TCase> cases = {
        {good, nullptr},
        {"", kJson},
        {"[1,2]", kJson},
        {"\"1.2.0.0\"", kJson},
        {"{\"version\":", kJson},
        {"{}", kVersion},
        {describe("1.2", "\"2026-12-18\"", "65536", "\"" + digest + "\""), kVersion},
        {describe("\"1.2.0\"", "\"2026-12-18\"", "65536", "\"" + digest + "\""), kVersion},
        {describe("\"1.2.0.0\"", "\"2026-02-30\"", "65536", "\"" + digest + "\""), kDate},
        {describe("\"1.2.0.0\"", "20261218", "65536", "\"" + digest + "\""), kDate},
        // a bad size and a bad digest: the size is checked first
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "0", "\"x\""), kSize},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "1e6", "\"" + digest + "\""), kSize},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "1000000.0", "\"" + digest + "\""), kSize},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "-5", "\"" + digest + "\""), kSize},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "1073741825", "\"" + digest + "\""), kSize},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "\"65536\"", "\"" + digest + "\""), kSize},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "99999999999999999999", "\"" + digest + "\""), kSize},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "1073741824", "\"" + digest + "\""), nullptr},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "1", "\"" + digest + "\""), nullptr},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "65536", "\"" + digest.substr(1) + "\""), kDigest},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "65536", "\"" + digest + "0\""), kDigest},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "65536", "\"" + digest.substr(1) + "g\""), kDigest},
        {describe("\"1.2.0.0\"", "\"2026-12-18\"", "65536", "null"), kDigest},
    };
    for (const TCase& c : cases) {
        // Accepted cases only need to parse without an exception; the field values are checked
        // once, after the loop.
        if (!c.Message) {
            EXPECT_NO_THROW(ParseReleaseDescription(c.Text)) << c.Text;
            continue;
        }
        try {
            ParseReleaseDescription(c.Text);
            // Reached only if parsing did not throw, so a description that slips through is
            // reported together with its text.
            ADD_FAILURE() << "accepted: " << c.Text;
        } catch (const TUpdateError& e) {
            EXPECT_STREQ(e.what(), c.Message) << c.Text;
        }
    }
    // Checks that every field arrives in its place, with the version both as text and as the
    // packed number used for comparing.
    const TMailerRelease release = ParseReleaseDescription(good);
    EXPECT_EQ(release.Version, "1.2.0.0");
    EXPECT_EQ(release.VersionNumber, Pack(1, 2, 0, 0));
    EXPECT_EQ(release.ReleaseDate, (TReleaseDate{2026, 12, 18}));
    EXPECT_EQ(release.Size, 65536);
    EXPECT_EQ(release.SHA256, std::string(64, 'A')) << "stored upper-cased";
}

// Runs one schedule through a fixed sequence, so each step depends on the state left by the steps
// before it. A start moves the next check a day ahead, a failure of the current check pulls it to
// an hour after the failure, and a success leaves it alone.
TEST(ReleaseSchedule, DueStartedCompleted) {
    // Each step: an operation at a tick and what the schedule says afterwards.
    enum TOp { opDue, opStart, opDone, opFail, opOldDone };
    struct TStep {
        TOp Op;
        std::uint64_t Tick;
        bool Result;   // Due's answer, or Completed's
        // The due tick expected after the step. It is given for every step, including those that
        // must not change it.
        std::uint64_t DueAfter;
    };
    // Ticks are milliseconds: an hour is 3600 * 1000 and a day is 24 of those.
    const std::uint64_t day = 86400000, hour = 3600000;
    // Traced with numbers: the start at 1500 sets the due tick to 86401500, and the failure at
    // 5000 brings it back to 3605000. One tick earlier Due still says no, and at 3605000 it says
    // yes, so the limit itself is included.
    const std::vector<TStep> steps = {
        {opDue, 0, true, 0},                     // due at once after start
        {opStart, 1500, true, 1500 + day},       // serial 1
        {opDue, 1500 + day - 1, false, 1500 + day},
        {opFail, 5000, true, 5000 + hour},       // no release: again in an hour
        {opDue, 5000 + hour - 1, false, 5000 + hour},
        {opDue, 5000 + hour, true, 5000 + hour},
        {opStart, 5000 + hour, true, 5000 + hour + day},  // serial 2
        {opOldDone, 5000 + hour + 10, false, 5000 + hour + day},  // serial 1 finishing late: nothing
        {opDone, 5000 + hour + 20, true, 5000 + hour + day},      // success keeps the day
        {opStart, 6000 + hour, true, 6000 + hour + day},  // serial 3 (e.g. the dialog's own check)
        {opFail, 7000 + hour, true, 7000 + 2 * hour},
    };
    TReleaseSchedule schedule;
    // Follows the serial of the latest start. It begins at 0, so the first start must return 1.
    std::uint32_t serial = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TStep& s = steps[i];
        // A start has no yes or no answer, so its steps keep this true and match the true in the
        // table; its serial is checked separately.
        bool result = true;
        switch (s.Op) {
            case opDue: result = schedule.Due(s.Tick); break;
            case opStart: {
                // Every start gets the next serial. A completion quotes its serial, which is how
                // the schedule tells the current check from an older one.
                const std::uint32_t next = schedule.Started(s.Tick);
                EXPECT_EQ(next, serial + 1) << "step " << i;
                serial = next;
                break;
            }
            case opDone: result = schedule.Completed(serial, s.Tick, true); break;
            case opFail: result = schedule.Completed(serial, s.Tick, false); break;
            // Reports a failure under the previous serial: at this step serial is 2, so it passes
            // 1. The schedule must return false and keep its due tick; otherwise the late failure
            // would move the next check to an hour from then.
            case opOldDone: result = schedule.Completed(serial - 1, s.Tick, false); break;
        }
        EXPECT_EQ(result, s.Result) << "step " << i;
        // Checked after every step, so asking Due is also shown not to move the due tick.
        EXPECT_EQ(schedule.FDue, s.DueAfter) << "step " << i;
    }
}

}  // namespace
}  // namespace lorivan::update
