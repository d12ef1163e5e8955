// DescribeSyncSnapshot: the state sentence and dot for each row of the table, the detail
// parts, the time texts and the hint, on a fixed clock in a fixed time zone.
#include <gtest/gtest.h>

#include <string>

#include "offline/SyncBar.h"

namespace lorivan::offline {
namespace {

// Checks how a sync snapshot turns into the Czech texts of the bar. State and WithMeta build the
// snapshots, Prague supplies clock, offset and separator, and three parameterised tables compare
// the sentence with its dot, the detail line, and the long and short times. The plain tests cover
// the hint, the empty status, packets parsed into a snapshot and then described, count formatting
// and the system context. The instants declared here lie around Prague's midnight: 23:30:00 UTC is
// already 5 March there, while 22:59:59 UTC is still 4 March.
constexpr int64_t kNow = 1772712000000;          // 2026-03-05 12:00:00 UTC, 13:00 in Prague
constexpr int64_t kLateYesterday = 1772667000000;  // 2026-03-04 23:30:00 UTC, 00:30 today in Prague
constexpr int64_t kYesterday = 1772665199000;      // 2026-03-04 22:59:59 UTC, 23:59:59 in Prague
constexpr int64_t kNewYearsEve = 1767164709000;    // 2025-12-31 07:05:09 UTC

// Expected strings with grouped digits must be built with this constant: an ordinary space looks
// the same in an editor but fails the comparison.
const std::string kNbsp = "\u00A0";

TSyncTextContext Prague() {
    TSyncTextContext context;
    context.NowUtcMs = kNow;
    // The offset is in seconds, although the snapshot's times are in milliseconds. The argument is
    // ignored, so a summer date added to a table would also be shifted by one hour only.
    context.UtcOffset = [](int64_t) { return int64_t{3600}; };  // winter time
    context.ThousandsSeparator = kNbsp;
    return context;
}

// Leaves the meta fields alone, so a case built with State by itself stands for the time before a
// meta packet. A last time of 0 means that no synchronisation has finished yet.
TSyncSnapshot State(const std::string& status, bool ready, int64_t missing, int64_t pending,
                    int64_t last) {
    TSyncSnapshot s;
    s.Status = status;
    s.Ready = ready;
    s.Missing = missing;
    s.Pending = pending;
    s.LastUtcMs = last;
    return s;
}

// Works on its own copy of the snapshot and returns it. HasMeta is what gives the zeros a meaning:
// an "ok" snapshot with no boxes reads as up to date without it and as no mailbox chosen with it.
TSyncSnapshot WithMeta(TSyncSnapshot s, int64_t failed, int64_t boxes, bool files,
                       int64_t estimate = 0) {
    s.HasMeta = true;
    s.Failed = failed;
    s.Boxes = boxes;
    s.Files = files;
    s.EstimateMinutes = estimate;
    return s;
}

struct TSentenceCase {
    // Streamed into the failure message, because the generated test name carries just the index of
    // the case.
    const char* Why;
    TSyncSnapshot Snapshot;
    const char* Sentence;
    uint32_t Dot;
};

class SentenceTable : public ::testing::TestWithParam<TSentenceCase> {};

TEST_P(SentenceTable, FirstMatchingRowGivesSentenceAndDot) {
    const auto view = DescribeSyncSnapshot(GetParam().Snapshot, Prague());
    EXPECT_EQ(view.State, GetParam().Sentence) << GetParam().Why;
    EXPECT_EQ(view.Dot, GetParam().Dot) << GetParam().Why;
}

// Each named status wins over the counts and meta that would pick a later row.
const TSyncSnapshot kBusy = WithMeta(State("x", true, 5, 2, kNow), 1, 0, true);

// Changes nothing but the status of a copy of kBusy. Its 5 missing, 2 pending, 1 failed and 0
// boxes would all pick a sentence under "ok", so a named status that yields its own sentence was
// matched before them.
TSyncSnapshot Busy(const std::string& status) {
    TSyncSnapshot s = kBusy;
    s.Status = status;
    return s;
}

// The "ok" cases also carry data for later rows, which pins the order: 3 missing with 2 pending
// gives the missing sentence, and so does 1 failed with 0 missing, although 2 changes wait. Up to
// date needs both the ready flag and a time other than zero; without either one the sentence is
// the preparing one.
INSTANTIATE_TEST_SUITE_P(
    Table, SentenceTable,
    ::testing::Values(
        TSentenceCase{"syncing", Busy("syncing"), "Synchronizuji offline poštu…", 0x2F63BB},
        TSentenceCase{"offline", Busy("offline"), "Offline pošta čeká na připojení", 0xAD7105},
        TSentenceCase{"auth_required", Busy("auth_required"), "Synchronizace čeká na přihlášení", 0xAD7105},
        TSentenceCase{"full", Busy("full"), "Stahování pozastaveno pro nedostatek místa", 0xBA342C},
        TSentenceCase{"error", Busy("error"), "Synchronizace offline pošty se nezdařila", 0xBA342C},
        TSentenceCase{"disabled", Busy("disabled"), "Offline pošta je vypnutá", 0x5A6B7E},
        TSentenceCase{"location", Busy("location"), "Datový disk není dostupný. Čekám na jeho připojení.", 0xAD7105},
        TSentenceCase{"locked", Busy("locked"), "Offline pošta je uzamčená", 0xAD7105},
        TSentenceCase{"unavailable", Busy("unavailable"), "Synchronizace offline pošty není dostupná", 0x5A6B7E},
        TSentenceCase{"ok, meta with no boxes beats missing items", Busy("ok"),
                      "Pro offline poštu není vybraná žádná schránka", 0x5A6B7E},
        TSentenceCase{"ok, no meta yet: zero boxes mean nothing", State("ok", true, 0, 0, kNow),
                      "Offline pošta je aktuální", 0x197755},
        TSentenceCase{"ok, missing items", WithMeta(State("ok", true, 3, 2, kNow), 0, 1, true),
                      "Část offline pošty chybí", 0xAD7105},
        TSentenceCase{"ok, only failed items", WithMeta(State("ok", true, 0, 2, kNow), 1, 1, true),
                      "Část offline pošty chybí", 0xAD7105},
        TSentenceCase{"ok, pending changes", WithMeta(State("ok", true, 0, 1, kNow), 0, 1, true),
                      "Čekám na synchronizaci změn", 0xAD7105},
        TSentenceCase{"ok, ready with a time", WithMeta(State("ok", true, 0, 0, kNow), 0, 2, false),
                      "Offline pošta je aktuální", 0x197755},
        TSentenceCase{"ok, ready without a time", State("ok", true, 0, 0, 0), "Připravuji offline poštu…", 0x2F63BB},
        TSentenceCase{"ok, not ready", State("ok", false, 0, 0, kNow), "Připravuji offline poštu…", 0x2F63BB}));

struct TDetailCase {
    const char* Why;
    TSyncSnapshot Snapshot;
    std::string Detail;
};

class DetailTable : public ::testing::TestWithParam<TDetailCase> {};

TEST_P(DetailTable, PartsInOrder) {
    // The whole line is compared, so an extra part, a lost one or a swapped pair fails the case.
    EXPECT_EQ(DescribeSyncSnapshot(GetParam().Snapshot, Prague()).Detail, GetParam().Detail)
        << GetParam().Why;
}

const std::string kDot = "    ·    ";

// The noun follows Czech plurals: 1 položku, 2 to 4 položky, from 5 on položek, hence the cases at
// 4 and 5. The estimate is split into hours and minutes, 135 giving 2 h 15 min and 59 giving 0 h
// 59 min. It appears while more items are missing than have failed: 1500 against 3 shows it, 3
// against 3 does not, and the offline status drops it even with 3 against 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DetailTable,
    ::testing::Values(
        TDetailCase{"nothing to tell", State("ok", true, 0, 0, kNow), ""},
        TDetailCase{"one item", State("ok", true, 1, 0, kNow), "Zbývá stáhnout 1 položku"},
        TDetailCase{"two items", State("ok", true, 2, 0, kNow), "Zbývá stáhnout 2 položky"},
        TDetailCase{"four items", State("ok", true, 4, 0, kNow), "Zbývá stáhnout 4 položky"},
        TDetailCase{"five items", State("ok", true, 5, 0, kNow), "Zbývá stáhnout 5 položek"},
        TDetailCase{"thousands", State("ok", true, 1234, 0, kNow), "Zbývá stáhnout 1" + kNbsp + "234 položek"},
        TDetailCase{"millions", State("ok", true, 1234567, 0, kNow),
                    "Zbývá stáhnout 1" + kNbsp + "234" + kNbsp + "567 položek"},
        TDetailCase{"every part", WithMeta(State("syncing", true, 1500, 2000, kNow), 3, 4, false, 135),
                    "Zbývá stáhnout 1" + kNbsp + "500 položek" + kDot + "Z toho nedostupné: 3" + kDot +
                        "Odhad dostupných položek 2 h 15 min" + kDot + "Čekající změny: 2" + kNbsp + "000" +
                        kDot + "Přílohy na vyžádání"},
        TDetailCase{"estimate only while something can still come", WithMeta(State("ok", true, 3, 0, kNow), 3, 1, true, 60),
                    "Zbývá stáhnout 3 položky" + kDot + "Z toho nedostupné: 3"},
        TDetailCase{"estimate under an hour", WithMeta(State("ok", true, 3, 0, kNow), 0, 1, true, 59),
                    "Zbývá stáhnout 3 položky" + kDot + "Odhad dostupných položek 0 h 59 min"},
        TDetailCase{"no estimate while offline", WithMeta(State("offline", true, 3, 0, kNow), 0, 1, true, 60),
                    "Zbývá stáhnout 3 položky"},
        TDetailCase{"attachments on demand need boxes", WithMeta(State("ok", true, 0, 0, kNow), 0, 0, false), ""},
        TDetailCase{"attachments downloaded", WithMeta(State("ok", true, 0, 0, kNow), 0, 2, true), ""},
        TDetailCase{"pending alone", State("ok", true, 0, 7, kNow), "Čekající změny: 7"}));

struct TTimeCase {
    const char* Why;
    TSyncSnapshot Snapshot;
    std::string Time;
    // The same moment without the leading words. It stays empty when there is no time, even where
    // Time explains that the first synchronisation is unfinished.
    std::string ShortTime;
};

class TimeTable : public ::testing::TestWithParam<TTimeCase> {};

TEST_P(TimeTable, LongAndShortTimes) {
    const auto view = DescribeSyncSnapshot(GetParam().Snapshot, Prague());
    EXPECT_EQ(view.Time, GetParam().Time) << GetParam().Why;
    EXPECT_EQ(view.ShortTime, GetParam().ShortTime) << GetParam().Why;
}

const std::string kFirst = "První synchronizace ještě není dokončená";

// The date is left out when the moment falls on the local day of NowUtcMs. 3723000 ms is 1 h 2 min
// 3 s, which takes 13:00:00 back to 11:57:57. Day and month have no leading zero but the hour
// does, as in 4. 3. 2026 and 08:05:09. The largest time is midnight UTC on the last day of 9999,
// so adding the offset gives 01:00:00 and stays within a four-digit year.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeTable,
    ::testing::Values(
        TTimeCase{"today, in local time", State("ok", true, 0, 0, kNow - 3723000),
                  "Poslední synchronizace  11:57:57", "11:57:57"},
        TTimeCase{"yesterday in UTC is today here", State("ok", true, 0, 0, kLateYesterday),
                  "Poslední synchronizace  00:30:00", "00:30:00"},
        TTimeCase{"yesterday here", State("ok", true, 0, 0, kYesterday),
                  "Poslední synchronizace  4. 3. 2026  23:59:59", "4. 3. 2026  23:59:59"},
        TTimeCase{"another year", State("syncing", true, 0, 0, kNewYearsEve),
                  "Poslední synchronizace  31. 12. 2025  08:05:09", "31. 12. 2025  08:05:09"},
        TTimeCase{"milliseconds are cut, not rounded", State("ok", true, 0, 0, kNow + 999),
                  "Poslední synchronizace  13:00:00", "13:00:00"},
        TTimeCase{"the latest time a packet may carry", State("ok", true, 0, 0, kMaxSyncTimeMs),
                  "Poslední synchronizace  31. 12. 9999  01:00:00", "31. 12. 9999  01:00:00"},
        TTimeCase{"none yet", State("ok", true, 0, 0, 0), kFirst, ""},
        TTimeCase{"none yet while syncing", State("syncing", false, 0, 0, 0), kFirst, ""},
        TTimeCase{"none yet while offline", State("offline", false, 0, 0, 0), kFirst, ""},
        TTimeCase{"disabled says nothing", State("disabled", false, 0, 0, 0), "", ""},
        TTimeCase{"locked says nothing", State("locked", false, 0, 0, 0), "", ""},
        TTimeCase{"unavailable says nothing", State("unavailable", false, 0, 0, 0), "", ""},
        TTimeCase{"location says nothing", State("location", false, 0, 0, 0), "", ""}));

// The lines come in the order state, detail, time, click instruction, joined by \r\n. In the
// second snapshot detail and time are empty, and they must leave no blank line behind.
TEST(SyncTexts, HintRepeatsEveryLineThatIsThere) {
    const auto full = DescribeSyncSnapshot(State("ok", true, 2, 0, kNow), Prague());
    EXPECT_EQ(full.Hint,
              "Část offline pošty chybí\r\nZbývá stáhnout 2 položky\r\nPoslední synchronizace  13:00:00"
              "\r\nKliknutím otevřete diagnostiku synchronizace.");
    const auto bare = DescribeSyncSnapshot(State("locked", false, 0, 0, 0), Prague());
    EXPECT_EQ(bare.Hint, "Offline pošta je uzamčená\r\nKliknutím otevřete diagnostiku synchronizace.");
}

// The snapshot has counts, meta, an estimate and a time, so this holds only if the empty status is
// decided before any of them is looked at.
TEST(SyncTexts, EmptyStatusHidesEverything) {
    TSyncSnapshot s = WithMeta(State("", true, 5, 5, kNow), 1, 2, false, 30);
    EXPECT_EQ(DescribeSyncSnapshot(s, Prague()), platform::TSyncBarView{});
}

// The packets as they arrive, through to the texts: the cases a user sees most.
TEST(SyncTexts, PacketsThroughToTheBar) {
    TSyncSnapshot s;
    ASSERT_TRUE(ParseSyncPacket(s, "SYNC_STATE/ok/1/0/0/" + std::to_string(kNow - 60000)));
    // The fields are failed, boxes and files, with the estimate left off. Zero boxes decide the
    // sentence here, although the state packet alone, ready and with a time, would read as up to
    // date.
    ASSERT_TRUE(ParseSyncPacket(s, "SYNC_META/0/0/1"));
    EXPECT_EQ(DescribeSyncSnapshot(s, Prague()).State, "Pro offline poštu není vybraná žádná schránka");

    TSyncSnapshot fresh;
    ASSERT_TRUE(ParseSyncPacket(fresh, "SYNC_STATE/ok/1/0/0/0"));
    const auto preparing = DescribeSyncSnapshot(fresh, Prague());
    EXPECT_EQ(preparing.State, "Připravuji offline poštu…");
    EXPECT_EQ(preparing.Time, kFirst);

    TSyncSnapshot disk;
    // The meta packet comes first on purpose: the state packet that follows must fill in its own
    // fields and keep these.
    ASSERT_TRUE(ParseSyncPacket(disk, "SYNC_META/4/3/0/20"));
    ASSERT_TRUE(ParseSyncPacket(disk, "SYNC_STATE/location/1/50/6/" + std::to_string(kNow)));
    const auto away = DescribeSyncSnapshot(disk, Prague());
    EXPECT_EQ(away.State, "Datový disk není dostupný. Čekám na jeho připojení.");
    // The location status suppresses detail and time although 50 items are missing, 4 failed, 6
    // changes wait and a time is known. The values stay in the snapshot, as the Boxes and Files
    // checks show.
    EXPECT_EQ(away.Detail, "");
    EXPECT_EQ(away.Time, "");
    EXPECT_EQ(disk.Boxes, 3);
    EXPECT_FALSE(disk.Files);
}

// 999 and 1000 are the two sides of the first separator. The largest count is 2^53 - 1, which
// needs five of them.
TEST(SyncTexts, CountsUseTheGivenSeparator) {
    EXPECT_EQ(FormatCount(0, "."), "0");
    EXPECT_EQ(FormatCount(999, "."), "999");
    EXPECT_EQ(FormatCount(1000, "."), "1.000");
    EXPECT_EQ(FormatCount(kMaxSyncCount, ","), "9,007,199,254,740,991");
}

TEST(SyncTexts, SystemContextHasASeparatorAndTheClock) {
    const auto context = SystemSyncTextContext();
    EXPECT_FALSE(context.ThousandsSeparator.empty());
    // The 64-bit operand is needed: 400 days are 34,560,000,000 ms, more than a 32-bit int holds.
    // The bound is loose because the real clock is read.
    EXPECT_GT(context.NowUtcMs, kNow - int64_t{400} * 86400000);  // not a fixed or zero clock
    ASSERT_TRUE(context.UtcOffset);
    // UtcOffset takes and returns seconds, hence the division. 14 hours is the largest offset from
    // UTC in use, so the check holds in whatever zone the machine is set to.
    EXPECT_LE(std::abs(context.UtcOffset(kNow / 1000)), 14 * 3600);
}

}  // namespace
}  // namespace lorivan::offline
