// ParseSyncPacket: which packets are taken, which leave the snapshot as it was, and how the
// two kinds of packets add up in one snapshot.
#include <gtest/gtest.h>

#include <string>

#include "offline/SyncBar.h"

namespace lorivan::offline {
namespace {

// A snapshot that every field of shows, so an untouched field is easy to see.
TSyncSnapshot Filled() {
    // The numbers all differ, so a value that lands in the wrong field shows up in the comparison
    // too.
    TSyncSnapshot s;
    s.Status = "syncing";
    s.Ready = true;
    s.HasMeta = true;
    s.Files = true;
    s.Missing = 11;
    s.Pending = 12;
    s.Failed = 13;
    s.Boxes = 14;
    s.LastUtcMs = 15;
    s.EstimateMinutes = 16;
    return s;
}

// Why takes no part in the check; it only names the broken rule in the failure text.
struct TRefusedCase {
    const char* Why;
    std::string Packet;
};

class RefusedPacket : public ::testing::TestWithParam<TRefusedCase> {};

// Refusal has to be all or nothing. In "SYNC_STATE/ok/1/0/0/253402214400001" only the last field
// is bad, so a parser that stored fields while reading would already have replaced "syncing" with
// "ok", and the comparison with a fresh Filled() would fail.
TEST_P(RefusedPacket, LeavesTheSnapshotAsItWas) {
    TSyncSnapshot snapshot = Filled();
    EXPECT_FALSE(ParseSyncPacket(snapshot, GetParam().Packet)) << GetParam().Why;
    EXPECT_EQ(snapshot, Filled()) << GetParam().Why;
}

// The head is 20 characters, so 140 gives 119 zeros and the 5, and 141 one zero more. The time is
// 5 either way, which leaves the length as the only reason to refuse. `length` must be at least
// 21, as the unsigned subtraction would wrap below that.
std::string StatePadded(std::size_t length) {
    // "SYNC_STATE/ok/1/0/0/" followed by a last time with leading zeros up to `length`.
    std::string head = "SYNC_STATE/ok/1/0/0/";
    return head + std::string(length - head.size() - 1, '0') + "5";
}

// Keep each packet wrong in one respect, or a case could pass for another reason than the one it
// names. The numeric limits are missed by one: 9007199254740992 is 2^53, one above the largest
// count taken, and 253402214400001 is one millisecond past the start of 9999-12-31 in UTC.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPacket,
    ::testing::Values(
        TRefusedCase{"141 characters", StatePadded(141)},
        TRefusedCase{"status in capitals", "SYNC_STATE/OK/1/0/0/0"},
        TRefusedCase{"status word unknown", "SYNC_STATE/paused/1/0/0/0"},
        TRefusedCase{"status empty", "SYNC_STATE//1/0/0/0"},
        TRefusedCase{"ready neither 0 nor 1", "SYNC_STATE/ok/2/0/0/0"},
        TRefusedCase{"ready as a word", "SYNC_STATE/ok/true/0/0/0"},
        TRefusedCase{"missing -1", "SYNC_STATE/ok/1/-1/0/0"},
        TRefusedCase{"pending 2^53", "SYNC_STATE/ok/1/0/9007199254740992/0"},
        TRefusedCase{"missing far beyond 64 bits", "SYNC_STATE/ok/1/99999999999999999999999/0/0"},
        TRefusedCase{"count with a plus sign", "SYNC_STATE/ok/1/+5/0/0"},
        TRefusedCase{"count with a space", "SYNC_STATE/ok/1/ 5/0/0"},
        TRefusedCase{"count in hexadecimal", "SYNC_STATE/ok/1/0x10/0/0"},
        TRefusedCase{"count with a fraction", "SYNC_STATE/ok/1/1.5/0/0"},
        TRefusedCase{"count empty", "SYNC_STATE/ok/1//0/0"},
        TRefusedCase{"last after 9999-12-31", "SYNC_STATE/ok/1/0/0/253402214400001"},
        TRefusedCase{"state with five fields", "SYNC_STATE/ok/1/0/0"},
        TRefusedCase{"state with seven fields", "SYNC_STATE/ok/1/0/0/0/0"},
        TRefusedCase{"state with a trailing slash", "SYNC_STATE/ok/1/0/0/0/"},
        TRefusedCase{"meta with six fields", "SYNC_META/0/1/1/5/7"},
        TRefusedCase{"meta with three fields", "SYNC_META/0/1"},
        TRefusedCase{"meta files neither 0 nor 1", "SYNC_META/0/1/2"},
        TRefusedCase{"meta failed -1", "SYNC_META/-1/1/1"},
        TRefusedCase{"meta boxes 2^53", "SYNC_META/0/9007199254740992/1"},
        TRefusedCase{"meta estimate 2^53", "SYNC_META/0/1/1/9007199254740992"},
        TRefusedCase{"meta estimate empty", "SYNC_META/0/1/1/"},
        TRefusedCase{"keyword in small letters", "sync_meta/0/1/1"},
        TRefusedCase{"other keyword", "SYNC_STATUS/ok/1/0/0/0"},
        TRefusedCase{"keyword alone", "SYNC_STATE"},
        TRefusedCase{"empty packet", ""}));

// Starts from a full snapshot and flips Ready from true to false, so the comparison shows both
// that the packet's five values arrive and that HasMeta, Files, Failed, Boxes and EstimateMinutes
// survive.
TEST(SyncPacket, StateSetsItsOwnFieldsOnly) {
    TSyncSnapshot snapshot = Filled();
    ASSERT_TRUE(ParseSyncPacket(snapshot, "SYNC_STATE/ok/0/3/4/1700000000000"));
    TSyncSnapshot expected = Filled();
    expected.Status = "ok";
    expected.Ready = false;
    expected.Missing = 3;
    expected.Pending = 4;
    expected.LastUtcMs = 1700000000000;
    EXPECT_EQ(snapshot, expected);
}

// The fields after the keyword are failed, boxes, files and the optional estimate. Status and
// Missing are set beforehand because a meta packet that reset them would go unnoticed on a fresh
// snapshot.
TEST(SyncPacket, MetaSetsItsOwnFieldsOnly) {
    TSyncSnapshot snapshot;
    snapshot.Status = "ok";
    snapshot.Missing = 7;
    ASSERT_TRUE(ParseSyncPacket(snapshot, "SYNC_META/2/3/0/95"));
    EXPECT_EQ(snapshot.Status, "ok");
    EXPECT_EQ(snapshot.Missing, 7);
    EXPECT_TRUE(snapshot.HasMeta);
    EXPECT_FALSE(snapshot.Files);
    EXPECT_EQ(snapshot.Failed, 2);
    EXPECT_EQ(snapshot.Boxes, 3);
    EXPECT_EQ(snapshot.EstimateMinutes, 95);

    // Without the fifth field the estimate is gone.
    ASSERT_TRUE(ParseSyncPacket(snapshot, "SYNC_META/0/3/1"));
    EXPECT_EQ(snapshot.EstimateMinutes, 0);
    EXPECT_TRUE(snapshot.Files);
}

// The accepting side of the limits in the refusal table; a limit that moves has to move in both
// places.
TEST(SyncPacket, TakesTheLimitsThemselves) {
    TSyncSnapshot snapshot;
    EXPECT_TRUE(ParseSyncPacket(snapshot,
                                "SYNC_STATE/syncing/1/9007199254740991/0/253402214400000"));
    EXPECT_EQ(snapshot.Missing, kMaxSyncCount);
    EXPECT_EQ(snapshot.LastUtcMs, kMaxSyncTimeMs);
    EXPECT_TRUE(ParseSyncPacket(snapshot, "SYNC_META/9007199254740991/1/1/9007199254740991"));
    EXPECT_EQ(snapshot.EstimateMinutes, kMaxSyncCount);
    // Exactly 140 characters is still a packet.
    EXPECT_TRUE(ParseSyncPacket(snapshot, StatePadded(140)));
    // The leading zeros are read as decimal and do not count as overflow. The snapshot held the
    // largest time before, so the 5 can only come from this packet.
    EXPECT_EQ(snapshot.LastUtcMs, 5);
}

// A new status word belongs in this list and also in one of the two groups below, those that clear
// the snapshot or those that keep the meta.
TEST(SyncPacket, EveryStatusWordIsTaken) {
    for (const char* word : {"ok", "syncing", "offline", "full", "locked", "disabled", "location",
                             "unavailable", "error", "auth_required"}) {
        TSyncSnapshot snapshot;
        EXPECT_TRUE(ParseSyncPacket(snapshot, std::string("SYNC_STATE/") + word + "/1/0/0/0")) << word;
        EXPECT_EQ(snapshot.Status, word);
    }
}

class ClosedStatus : public ::testing::TestWithParam<const char*> {};

// A copy that cannot be read has no contents to speak of; the account's choice of boxes
// and attachments stays.
TEST_P(ClosedStatus, ClearsWhatTheCopyHeldButKeepsBoxesAndFiles) {
    TSyncSnapshot snapshot = Filled();
    ASSERT_TRUE(ParseSyncPacket(snapshot, std::string("SYNC_STATE/") + GetParam() + "/1/5/6/1700000000000"));
    // Built from a default snapshot, so whatever is not set here must be back at its default. That
    // covers the old values from Filled() as well as the 1/5/6/1700000000000 the packet itself
    // carries: of that packet only the status is kept.
    TSyncSnapshot expected;
    expected.Status = GetParam();
    expected.Boxes = 14;
    expected.Files = true;
    EXPECT_EQ(snapshot, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStatus,
                         ::testing::Values("locked", "disabled", "unavailable", "location"));

// The counterpart of ClosedStatus. It looks at the three meta fields a closed status resets; Boxes
// and Files stay in both groups and would not tell them apart.
TEST(SyncPacket, OpenStatusesKeepTheMeta) {
    for (const char* word : {"ok", "syncing", "offline", "full", "error", "auth_required"}) {
        TSyncSnapshot snapshot = Filled();
        ASSERT_TRUE(ParseSyncPacket(snapshot, std::string("SYNC_STATE/") + word + "/1/5/6/7"));
        EXPECT_TRUE(snapshot.HasMeta) << word;
        EXPECT_EQ(snapshot.Failed, 13) << word;
        EXPECT_EQ(snapshot.EstimateMinutes, 16) << word;
    }
}

}  // namespace
}  // namespace lorivan::offline
