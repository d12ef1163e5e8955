// Maintenance commands of the options and diagnostics dialogs over real pipes, and
// each failure code of moving the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

using Maintenance = StoreTest;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stores a page of messages for "acc1" so that the mailbox database has rows.
void StoreMessages(TPage& page, int count, const std::string& cursor = "c1") {
    page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
    TJson upserts = TJson::array();
    for (int i = 0; i < count; ++i)
        upserts.push_back({{"id", "m" + std::to_string(i)}, {"folder_id", "inbox"}, {"revision", "r1"},
                           {"body_revision", "b1"}, {"subject", "Subject " + std::to_string(i)}});
    const TReply reply = page.Lease("page", {{"account", "acc1"}, {"previous", nullptr},
                                             {"batch", {{"account_id", "acc1"}, {"next_cursor", cursor}, {"has_more", false},
                                                        {"initial", true}, {"upserts", upserts}, {"removed", TJson::array()}}}});
    ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
    page.Lease("release");
}

TEST_F(Maintenance, InfoBeforeAndAfterEnrolment) {
    const TReply empty = Maint("INFO");
    ASSERT_TRUE(empty.Ok()) << empty.Body.dump();
    EXPECT_EQ(empty.Result()["state"], "empty");

    TPage page = Enrolled();
    StoreMessages(page, 3);
    const TReply info = Maint("INFO");
    ASSERT_TRUE(info.Ok()) << info.Body.dump();
    const TJson& r = info.Result();
    EXPECT_EQ(r["state"], "ready");
    EXPECT_EQ(r["folder"], StoreSidePath(DataFolder()));
    EXPECT_TRUE(r["engine"].is_string());
    ASSERT_EQ(r["rows"].size(), 2u);
    EXPECT_EQ(r["rows"][0]["messages"], -1);
    EXPECT_EQ(r["rows"][1]["name"], "Pracovní");
    EXPECT_EQ(r["rows"][1]["messages"], 3);
    EXPECT_EQ(r["rows"][1]["pending"], 0);
    std::int64_t total = 0;
    for (const TJson& row : r["rows"]) total += row["bytes"].get<std::int64_t>();
    EXPECT_EQ(r["bytes"], total);
    EXPECT_GT(total, 0);
}

TEST_F(Maintenance, CheckPassesThenFindsATamperedPage) {
    TPage page = Enrolled();
    StoreMessages(page, 50);
    const TReply check = Maint("CHECK");
    ASSERT_TRUE(check.Ok()) << check.Body.dump();
    EXPECT_EQ(check.Result()["state"], "ready");
    // Close the process so that the WAL is folded into the file, then flip a byte.
    Restart();
    FlipBits(DataFolder() + "/box-1.db", 4096 * 2 + 100, 0x40);
    const TReply bad = Maint("CHECK");
    EXPECT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Code(), "integrity");
    // Reading a damaged mailbox fails the same way, never with wrong data.
    struct stat st {};
    ::stat((DataFolder() + "/box-1.db").c_str(), &st);
    for (long page = 1; page * 4096 < st.st_size; ++page) FlipBits(DataFolder() + "/box-1.db", page * 4096 + 64, 0x40);
    Restart();
    TPage again = Unlocked();
    EXPECT_EQ(again.Profile("downloads", {{"account", "acc1"}, {"limit", 500}}).Code(), "integrity");
}

TEST_F(Maintenance, OptimizeKeepsDataAndReportsFreeSpace) {
    TPage page = Enrolled();
    StoreMessages(page, 200);
    // Removing most messages leaves free pages inside the database.
    page.LeaseToken = page.Profile("acquire").Result()["lease"];
    TJson removed = TJson::array();
    for (int i = 0; i < 190; ++i) removed.push_back("m" + std::to_string(i));
    ASSERT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", "c1"},
                                    {"batch", {{"account_id", "acc1"}, {"next_cursor", "c2"}, {"has_more", false},
                                               {"upserts", TJson::array()}, {"removed", removed}}}}).Ok());
    // A sync holding the lease makes the optimisation wait.
    EXPECT_EQ(Maint("OPTIMIZE").Code(), "busy");
    page.Lease("release");
    const TReply before = Maint("INFO");
    EXPECT_GT(before.Result()["free"].get<std::int64_t>(), 0);
    const TReply optimized = Maint("OPTIMIZE");
    ASSERT_TRUE(optimized.Ok()) << optimized.Body.dump();
    EXPECT_EQ(optimized.Result()["free"], 0);
    EXPECT_LT(optimized.Result()["bytes"].get<std::int64_t>(), before.Result()["bytes"].get<std::int64_t>());
    EXPECT_EQ(optimized.Result()["rows"][1]["messages"], 10);
}

TEST_F(Maintenance, OptimizeWithoutRoomAnswersFull) {
    TPage page = Enrolled();
    StoreMessages(page, 5);
    Restart({{"LORIVAN_STORE_FREE_BYTES", "0"}});
    EXPECT_EQ(Maint("OPTIMIZE").Code(), "full");
}

TEST_F(Maintenance, RemoveDeletesTheCopyAndKeepsLocalMailOff) {
    TPage page = Enrolled();
    StoreMessages(page, 3);
    const TReply removed = Maint("REMOVE");
    ASSERT_TRUE(removed.Ok());
    EXPECT_EQ(removed.Head, "lock");
    EXPECT_EQ(removed.Result()["state"], "removed");
    EXPECT_FALSE(PathExists(DataFolder()));
    EXPECT_TRUE(PathExists(DataFolder() + ".disabled"));
    EXPECT_EQ(page.Profile("stats").Code(), "locked");
    EXPECT_EQ(Maint("INFO").Result()["state"], "empty");
    EXPECT_EQ(NewPage().Call("unlock", {{"user_id", "u1"}}).Result(), (TJson{{"disabled", true}}));
}

TEST_F(Maintenance, MoveCopiesVerifiesPointsAndCleansUp) {
    if (UnderWine()) GTEST_SKIP() << "a move on Windows is refused for now: the location file's rule takes POSIX paths";
    TPage page = Enrolled();
    StoreMessages(page, 20);
    const std::string parent = FHome.Root() + "/otherdisk";
    ::mkdir(parent.c_str(), 0700);
    const TReply moved = Maint("MOVE", parent);
    ASSERT_TRUE(moved.Ok()) << moved.Body.dump();
    const std::string target = parent + "/Lorivan-" + FScope.substr(0, 16);
    EXPECT_EQ(moved.Result()["state"], "ready");
    EXPECT_EQ(moved.Result()["folder"], target);
    EXPECT_EQ(moved.Result()["cleaned"], true);
    EXPECT_EQ(ReadText(DataFolder() + ".location"), target);
    EXPECT_TRUE(PathExists(target + "/profile.key"));
    EXPECT_FALSE(PathExists(DataFolder()));
    // Handles of the old place are gone; the copy opens at the new place with its data.
    EXPECT_EQ(page.Profile("stats").Code(), "locked");
    Restart();
    TPage after = Unlocked();
    EXPECT_EQ(Maint("INFO").Result()["rows"][1]["messages"], 20);
    EXPECT_EQ(Maint("INFO").Result()["folder"], target);
    // The host also honours a location file in UTF-16 with its byte-order mark.
    std::string utf16 = "\xFF\xFE";
    for (char c : target) utf16 += std::string{c, '\0'};
    std::ofstream(DataFolder() + ".location", std::ios::binary | std::ios::trunc) << utf16;
    Restart();
    EXPECT_EQ(Maint("INFO").Result()["folder"], target);
    // Moving to where it already is changes nothing.
    EXPECT_EQ(Maint("MOVE", parent).Result()["state"], "unchanged");
    // Back to the default place: the location file goes.
    const TReply back = Maint("MOVE", "");
    ASSERT_TRUE(back.Ok()) << back.Body.dump();
    EXPECT_EQ(back.Result()["folder"], DataFolder());
    EXPECT_FALSE(PathExists(DataFolder() + ".location"));
    EXPECT_FALSE(PathExists(target));
    EXPECT_EQ(Maint("CHECK").Result()["rows"][1]["messages"], 20);
}

TEST_F(Maintenance, MoveFailureCodes) {
    if (UnderWine()) GTEST_SKIP() << "a move on Windows is refused for now: the location file's rule takes POSIX paths";
    TPage page = Enrolled();
    StoreMessages(page, 5);
    const std::string parent = FHome.Root() + "/target";
    ::mkdir(parent.c_str(), 0700);
    const std::string target = parent + "/Lorivan-" + FScope.substr(0, 16);

    // "occupied": the target subfolder already holds something.
    ::mkdir(target.c_str(), 0700);
    std::ofstream(target + "/stranger.txt") << "x";
    EXPECT_EQ(Maint("MOVE", parent).Code(), "occupied");
    ::unlink((target + "/stranger.txt").c_str());
    ::rmdir(target.c_str());

    // "target": relative, UNC-like, missing, a link, inside the data folder itself.
    const std::string link = FHome.Root() + "/link";
    ::symlink(parent.c_str(), link.c_str());
    for (const std::string& bad : {std::string("relative/dir"), std::string("//server/share"), FHome.Root() + "/missing",
                                   link, DataFolder(), FHome.Root() + "/target/../target", parent + "\nx"})
        EXPECT_EQ(Maint("MOVE", bad).Code(), "target") << bad;

    // "busy": a sync holds the lease.
    page.LeaseToken = page.Profile("acquire").Result()["lease"];
    EXPECT_EQ(Maint("MOVE", parent).Code(), "busy");
    page.Lease("release");

    // "full": the target disk has no room. The copy stays where it was and open pages keep working.
    Restart({{"LORIVAN_STORE_FREE_BYTES", "1000"}});
    TPage open = Unlocked();
    EXPECT_EQ(Maint("MOVE", parent).Code(), "full");
    EXPECT_FALSE(PathExists(target));
    EXPECT_TRUE(open.Profile("stats").Ok());
    EXPECT_EQ(Maint("INFO").Result()["rows"][1]["messages"], 5);
    Restart();

    // "locked": the copy is locked after another identity was seen.
    TPage locker = Unlocked();
    EXPECT_EQ(locker.Send("PROOF", R"({"ok":true,"tenant_id":"t1","user_id":"other"})").Head, "lock");
    EXPECT_EQ(Maint("MOVE", parent).Code(), "locked");
    Unlocked();  // its own user opens it again

    // "integrity": a damaged database is not moved, and the old place stays in use.
    Restart();
    const std::string db = DataFolder() + "/box-1.db";
    {
        std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(4096 + 200);
        f.write("garbage!", 8);
    }
    EXPECT_EQ(Maint("MOVE", parent).Code(), "integrity");
    EXPECT_FALSE(PathExists(DataFolder() + ".location"));
    EXPECT_TRUE(PathExists(db));

    // "location": the current folder's disk is missing.
    std::ofstream(DataFolder() + ".location") << FHome.Root() + "/unplugged/Lorivan-" + FScope.substr(0, 16);
    const TReply missing = Maint("MOVE", parent);
    EXPECT_EQ(missing.Code(), "location");
    EXPECT_EQ(missing.Head, "disk");
    EXPECT_EQ(Maint("INFO").Code(), "location");
}

TEST_F(Maintenance, DiagnosticsAndRetryAnswerValidReports) {
    EXPECT_EQ(Maint("DIAGNOSTICS").Result()["state"], "empty");
    TPage page = Enrolled();
    page.Profile("diagnostic", {{"step", "sync"}, {"code", "network"}, {"http", 0}, {"account", "acc1"}});
    const TReply report = Maint("DIAGNOSTICS");
    ASSERT_TRUE(report.Ok()) << report.Body.dump();
    const TJson& r = report.Result();
    EXPECT_EQ(r["state"], "ready");
    EXPECT_TRUE(r["labels"].is_array());
    EXPECT_EQ(r["retried"], 0);
    for (const char* field : {"remaining", "failed", "scheduled"}) EXPECT_TRUE(r["report"][field].is_number_integer()) << field;
    EXPECT_TRUE(r["report"]["created"].is_string());
    EXPECT_TRUE(r["report"]["mailboxes"].is_array());
    ASSERT_EQ(r["report"]["events"].size(), 1u);
    EXPECT_EQ(r["report"]["events"][0]["code"], "network");
    const TReply retry = Maint("RETRY");
    ASSERT_TRUE(retry.Ok());
    EXPECT_EQ(retry.Result()["retried"], 0);
}

}  // namespace
}  // namespace lorivan::store::test
