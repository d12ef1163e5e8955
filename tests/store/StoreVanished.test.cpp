// A default data folder that vanishes under the open store (a deleted folder, a disk that
// went) is a missing location, as a moved folder's is: pages and maintenance hear "location"
// (with the "disk" head that pauses the page) instead of "locked" or "empty", and the copy
// opens again once the folder is back.
#include <filesystem>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

class StoreVanished : public StoreTest {};

TEST_F(StoreVanished, AVanishedDefaultFolderIsReportedAsItsLocationUntilItIsBack) {
    TPage page = Enrolled();
    ASSERT_TRUE(Maint("INFO").Ok());
    const std::string folder = DataFolder();
    const std::string away = folder + ".away";
    std::filesystem::rename(folder, away);

    const TReply unlock = NewPage().Call("unlock", {{"user_id", "u1"}, {"interactive", true}});
    EXPECT_EQ(unlock.Code(), "location") << unlock.Body.dump();
    EXPECT_EQ(unlock.Head, "disk");
    const TReply info = Maint("INFO");
    EXPECT_EQ(info.Code(), "location") << info.Body.dump();
    // Asking again does not turn it into an account without data.
    EXPECT_EQ(Maint("INFO").Code(), "location");

    std::filesystem::rename(away, folder);
    const TReply back = Maint("INFO");
    ASSERT_TRUE(back.Ok()) << back.Body.dump();
    EXPECT_EQ(back.Result().value("state", ""), "ready");
    const TReply again = NewPage().Call("unlock", {{"user_id", "u1"}, {"interactive", true}});
    EXPECT_TRUE(again.Ok()) << again.Body.dump();
}

TEST_F(StoreVanished, ARemovedCopyIsNoMissingLocation) {
    Enrolled();
    const TReply removed = Maint("REMOVE");
    ASSERT_TRUE(removed.Ok()) << removed.Body.dump();
    const TReply info = Maint("INFO");
    ASSERT_TRUE(info.Ok()) << info.Body.dump();
    EXPECT_EQ(info.Result().value("state", ""), "empty");
}

}  // namespace
}  // namespace lorivan::store::test
