// Old data put back into a local copy over real pipes: a removed mailbox's database in
// the place of a new mailbox, an older copy of a database file, and a log damaged in
// the middle after a killed store. Each must answer "integrity", never the old data. A
// copy of the first format is refused without deleting anything.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/linux/KeyStore.h"
#include "platform/linux/SealedDataProtection.h"
#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class Replay : public StoreTest {
protected:
    TPage Syncing() {
        TPage page = Enrolled();
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        EXPECT_FALSE(page.LeaseToken.empty());
        return page;
    }
    TPage Reopened() {
        Restart();
        TPage page = Unlocked();
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        return page;
    }
    // Stores one message in mailbox acc1; the cursor after it is "c" + index + 1.
    static TReply StoreMessage(TPage& page, int index) {
        const std::string id = "m" + std::to_string(index);
        const TJson batch = {{"account_id", "acc1"}, {"next_cursor", "c" + std::to_string(index + 1)},
                             {"has_more", false}, {"initial", index == 0}, {"removed", TJson::array()},
                             {"upserts", {{{"id", id}, {"folder_id", "inbox"}, {"revision", "r"},
                                           {"body_revision", "b"}, {"subject", "Subject of " + id}}}}};
        return page.Lease("page", {{"account", "acc1"},
                                   {"previous", index == 0 ? TJson() : TJson("c" + std::to_string(index))},
                                   {"batch", batch}});
    }
    // The one mailbox database in the data folder.
    std::string MailboxFile() const {
        std::string found;
        if (DIR* dir = ::opendir(DataFolder().c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.rfind("box-", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) {
                    EXPECT_TRUE(found.empty()) << "two mailbox databases: " << found << ", " << name;
                    found = name;
                }
            }
            ::closedir(dir);
        }
        return found;
    }
    void PutBack(const std::string& file, const std::string& bytes) {
        for (const char* suffix : {"-wal", "-shm"}) ::unlink((DataFolder() + "/" + file + suffix).c_str());
        WriteBytes(DataFolder() + "/" + file, bytes);
    }
};

TEST_F(Replay, ARemovedMailboxsDatabaseCannotStandInForANewOne) {
    {
        TPage page = Syncing();
        ASSERT_TRUE(StoreMessage(page, 0).Ok());
    }
    Restart();  // a clean end folds the log into the file
    const std::string removedFile = MailboxFile();
    ASSERT_FALSE(removedFile.empty());
    const std::string removed = ReadBytes(DataFolder() + "/" + removedFile);
    {
        TPage page = Reopened();
        ASSERT_TRUE(page.Lease("revoke", {{"account", "acc1"}}).Ok());
        // The same account comes back: a new, empty mailbox.
        ASSERT_TRUE(page.Profile("configure", EnrollArgs()).Ok());
        ASSERT_TRUE(StoreMessage(page, 0).Ok());
    }
    Restart();
    const std::string current = MailboxFile();
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current, removedFile) << "the removed mailbox's number was given out again";
    PutBack(current, removed);
    TPage page = Reopened();
    const TReply position = page.Profile("position", {{"account", "acc1"}});
    EXPECT_EQ(position.Code(), "integrity") << position.Body.dump();
    EXPECT_EQ(Maint("CHECK").Code(), "integrity");
}

TEST_F(Replay, AnOlderCopyOfADatabaseFileIsRefused) {
    struct TCase {
        const char* File;  // empty: the mailbox database
        const char* Method;
    } cases[] = {{"", "position"}, {"common.db", "unlock"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Method);
        // A copy of its own for each case.
        FScope = ScopeOf(FOrigin, std::string("owner-") + c.Method + "@example.test");
        {
            TPage page = Syncing();
            ASSERT_TRUE(StoreMessage(page, 0).Ok());
        }
        Restart();
        const std::string file = *c.File ? std::string(c.File) : MailboxFile();
        const std::string older = ReadBytes(DataFolder() + "/" + file);
        {
            TPage page = Reopened();
            ASSERT_TRUE(StoreMessage(page, 1).Ok());
        }
        Restart();
        PutBack(file, older);
        Restart();
        TPage page = NewPage();
        const TReply unlocked = page.Call("unlock", {{"user_id", "u1"}, {"interactive", true}});
        if (std::string(c.Method) == "unlock") {
            EXPECT_EQ(unlocked.Code(), "integrity") << unlocked.Body.dump();
            continue;
        }
        ASSERT_TRUE(unlocked.Ok()) << unlocked.Body.dump();
        page.Handle = unlocked.Result().value("handle", "");
        const TReply position = page.Profile("position", {{"account", "acc1"}});
        EXPECT_EQ(position.Code(), "integrity") << position.Body.dump();
    }
}

TEST_F(Replay, ADamagedFrameInTheMiddleOfTheLogIsReportedAfterAKill) {
    {
        TPage page = Syncing();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(StoreMessage(page, i).Ok());
    }
    // Killed: the log keeps every commit since the mailbox was opened.
    Store().Kill();
    const std::string log = DataFolder() + "/" + MailboxFile() + "-wal";
    const std::string bytes = ReadBytes(log);
    constexpr long kFrame = 24 + 4096;
    ASSERT_GE(bytes.size(), static_cast<std::size_t>(32 + 6 * kFrame)) << "too few frames for a middle one";
    FlipBits(log, 32 + kFrame + 24 + 1000, 0x01);  // the second frame's page
    Restart();
    TPage page = Unlocked();
    const TReply position = page.Profile("position", {{"account", "acc1"}});
    EXPECT_EQ(position.Code(), "integrity") << position.Body.dump();
}

TEST_F(Replay, ACopyOfTheFirstFormatIsRefusedAndKeptUntilCleared) {
    {
        TPage page = Syncing();
        ASSERT_TRUE(StoreMessage(page, 0).Ok());
    }
    Restart();
    // The first format sealed the master key alone: 32 bytes under the same seal.
    for (const auto& [name, value] : FHome.Environment()) ::setenv(name.c_str(), value.c_str(), 1);
    platform::linux_::TSealedDataProtection protection(std::make_shared<platform::linux_::TChosenKeyStore>());
    const std::string entropy = "LorivanStore.profile/" + FScope;
    const platform::TBytes sealed = protection.Protect(platform::TBytes(32, 7), platform::TBytes(entropy.begin(), entropy.end()),
                                                       "Lorivan offline mail", true);
    WriteBytes(DataFolder() + "/profile.key", std::string(sealed.begin(), sealed.end()));
    Restart();
    TPage page = NewPage();
    EXPECT_EQ(page.Call("unlock", {{"user_id", "u1"}, {"interactive", true}}).Code(), "integrity");
    EXPECT_EQ(page.Call("enroll", EnrollArgs()).Code(), "integrity");
    // Nothing was deleted on the way: the user's unsent changes are still on disk.
    const std::string mailbox = MailboxFile();
    EXPECT_FALSE(mailbox.empty());
    EXPECT_TRUE(PathExists(DataFolder() + "/common.db"));
    // Removing the copy (the storage page's removal) is the way out; an explicit
    // enrolment then starts a new one.
    const TReply removed = Maint("REMOVE");
    EXPECT_TRUE(removed.Ok()) << removed.Body.dump();
    EXPECT_FALSE(PathExists(DataFolder() + "/profile.key"));
    EXPECT_FALSE(PathExists(DataFolder() + "/" + mailbox));
    const TReply enrolled = NewPage().Call("enroll", EnrollArgs());
    EXPECT_TRUE(enrolled.Ok()) << enrolled.Body.dump();
}

}  // namespace
}  // namespace lorivan::store::test
