// Faults of the store's own files over real pipes: modes, a move whose log did not fold in,
// removals that fail, what a killed store leaves behind, and bounded blob transfers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

namespace fs = std::filesystem;
using StoreFaults = StoreTest;

// Stores a page of messages for "acc1" so that the mailbox database has rows.
void StoreMessages(TPage& page, int count) {
    // The "page" call goes out in lease mode, so a lease is acquired first and handed back at the
    // end. When "acquire" fails there is no result, and Result() throws.
    page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
    TJson upserts = TJson::array();
    for (int i = 0; i < count; ++i)
        upserts.push_back({{"id", "m" + std::to_string(i)}, {"folder_id", "inbox"}, {"revision", "r1"},
                           {"body_revision", "b1"}, {"subject", "Subject " + std::to_string(i)}});
    // A null "previous" with "initial" set marks the first batch. Its next_cursor "c1" is the
    // value the move test later expects back from "position".
    const TReply reply = page.Lease("page", {{"account", "acc1"}, {"previous", nullptr},
                                             {"batch", {{"account_id", "acc1"}, {"next_cursor", "c1"}, {"has_more", false},
                                                        {"initial", true}, {"upserts", upserts}, {"removed", TJson::array()}}}});
    // An ASSERT inside a helper leaves only the helper: the calling test goes on, and the release
    // below is skipped.
    ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
    page.Lease("release");
}

TJson LocalRef(const std::string& id) { return {{"account", "acc1"}, {"local_id", id}}; }

// Turns each 3 bytes into four 6-bit indexes into k and pads the last group with '='. For example
// "fo" is 0x666F00 once filled up with zero bits, which gives the indexes 25, 38 and 60 and so
// "Zm8=".
std::string Base64(const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for an empty or one-byte
    // string. Empty input gives empty output.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter for bytes from 0x80 up: a signed char would be extended with one bits
        // and spoil the other two bytes of v.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    // One byte left over gives two characters and two signs of padding, so "f" becomes "Zg=="; two
    // bytes give three characters and one sign.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

// A whole file stored through beginBlob, appendBlob and finishBlob.
void SaveFile(TPage& page, const std::string& id, const std::string& bytes) {
    // The size and hash of the whole file are announced before any of its bytes are sent.
    const TReply begun = page.Profile("beginBlob", {{"ref", LocalRef(id)},
                                                    {"bytes", bytes.size()},
                                                    {"sha256", Sha256Hex(bytes)}});
    ASSERT_TRUE(begun.Ok()) << begun.Body.dump();
    const std::string transfer = begun.Result()["transfer"];
    // The file goes in a single append at offset 0, so this helper suits only contents that fit in
    // one request; the largest used here is 70000 bytes.
    ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 0}, {"data", Base64(bytes)}}).Ok());
    ASSERT_TRUE(page.Profile("finishBlob", {{"transfer", transfer}}).Ok());
}

// Every entry below a folder whose mode is not 0700 (folders) or 0600 (files).
std::vector<std::string> NotPrivate(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    const auto check = [&out](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
        // The mask 07777 takes in the set-id and sticky bits as well, so an extra bit there is
        // reported too.
        if ((st.st_mode & 07777) != want) {
            char mode[8];
            // An entry then reads like "…/box-1.db 0644", so a failed comparison shows both the
            // path and the mode.
            std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            out.push_back(path.string() + " " + mode);
        }
    };
    // The iterator does not yield the folder itself, so it is checked on its own. This also lets a
    // caller pass a single file such as the location file, for which the loop finds nothing. A
    // path that does not exist gives an empty list as well.
    check(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) check(entry.path());
    return out;
}

// With the error code passed in, a missing folder gives an empty list instead of an exception.
// That lets failure messages call this for a folder that should be gone.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) out.push_back(entry.path().string());
    return out;
}

// Counts the entries of the process's fd folder under /proc, which Linux keeps one per open
// descriptor. The result is 0 when that folder cannot be read.
int OpenDescriptors(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST_F(StoreFaults, EveryFileIsTheUsersAloneBeforeAndAfterAMove) {
    if (UnderWine()) GTEST_SKIP() << "file modes are POSIX's; the Windows store's folders take the access of the user's own profile";
    ::umask(022);  // the usual mask: whatever the store leaves to it would be 0644 / 0755
    // A process takes its file mask from its parent when it starts, so the store has to be started
    // anew after the umask call.
    Restart();
    TPage page = Enrolled();
    StoreMessages(page, 5);
    SaveFile(page, "w1", std::string(70000, 'x'));
    // With the databases open: their logs and indexes are there too.
    ASSERT_TRUE(PathExists(DataFolder() + "/box-1.db-wal"));
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // offending paths.
    EXPECT_EQ(NotPrivate(DataFolder()), std::vector<std::string>{});

    const std::string parent = FHome.Root() + "/otherdisk";
    ::mkdir(parent.c_str(), 0755);
    // The user made the folder already, with the usual mode: the store narrows it.
    const std::string target = parent + "/Lorivan-" + FScope.substr(0, 16);
    ::mkdir(target.c_str(), 0755);
    // The target was made with mode 0755 beforehand, so the checks after the move cover the
    // existing folder as well as the files copied into it.
    const TReply moved = Maint("MOVE", parent);
    ASSERT_TRUE(moved.Ok()) << moved.Body.dump();
    EXPECT_EQ(NotPrivate(target), std::vector<std::string>{});
    EXPECT_EQ(NotPrivate(DataFolder() + ".location"), std::vector<std::string>{});
    // Writing through a new page checks the files that the store creates or extends in the moved
    // copy, not just those the move brought over.
    TPage after = Unlocked();
    StoreMessages(after, 6);
    EXPECT_EQ(NotPrivate(target), std::vector<std::string>{});

    // And back home again.
    const TReply back = Maint("MOVE", "");
    // An empty payload asks for the move back to the default folder.
    ASSERT_TRUE(back.Ok()) << back.Body.dump();
    EXPECT_EQ(NotPrivate(DataFolder()), std::vector<std::string>{});
}

TEST_F(StoreFaults, AnOlderCopyWithOpenModesIsNarrowedWhenItOpens) {
    if (UnderWine()) GTEST_SKIP() << "file modes are POSIX's; the Windows store's folders take the access of the user's own profile";
    TPage page = Enrolled();
    StoreMessages(page, 2);
    Restart();
    for (const std::string& name : {std::string("common.db"), std::string("box-1.db")})
        ::chmod((DataFolder() + "/" + name).c_str(), 0644);
    ::chmod(DataFolder().c_str(), 0755);
    // The modes were widened after the restart and before this unlock, so opening the copy is the
    // step that has to narrow them.
    TPage again = Unlocked();
    ASSERT_TRUE(again.Profile("stats").Ok());
    EXPECT_EQ(NotPrivate(DataFolder()), std::vector<std::string>{});
}

TEST_F(StoreFaults, AMoveFoldsTheLogInBeforeCopying) {
    if (UnderWine()) GTEST_SKIP() << "a move on Windows is refused for now: the location file's rule takes POSIX paths";
    TPage page = Enrolled();
    StoreMessages(page, 20);
    // Another reader of the mailbox database (a backup tool, a second store) keeps the
    // close from folding the log into the file by itself.
    const std::string db = DataFolder() + "/box-1.db";
    // POSIX record locks belong to the process, and closing any descriptor of the file drops them
    // all. Until the move has answered, this test must therefore not open and close box-1.db by
    // another way, for example with FilesBelow.
    const int reader = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    // The range covers bytes 0x40000002 to 0x400001FF. A lock may lie beyond the end of the file,
    // so the small size of the database does not matter.
    shared.l_start = 0x40000002;  // the lock bytes readers of a database share
    shared.l_len = 510;
    ASSERT_EQ(::fcntl(reader, F_SETLK, &shared), 0);

    const std::string parent = FHome.Root() + "/otherdisk";
    ::mkdir(parent.c_str(), 0700);
    // The lock is held until the reply is in, so the whole move runs with the other reader
    // present.
    const TReply moved = Maint("MOVE", parent);
    ::close(reader);
    ASSERT_TRUE(moved.Ok()) << moved.Body.dump();
    EXPECT_EQ(moved.Result()["cleaned"], true);
    EXPECT_FALSE(PathExists(DataFolder())) << testing::PrintToString(NamesIn(DataFolder()));
    // The moved copy holds every transaction, also those that were only in the log.
    Restart();
    const TReply info = Maint("CHECK");
    ASSERT_TRUE(info.Ok()) << info.Body.dump();
    // The second row is the one that carries the message count of the mailbox, here the 20 stored
    // above.
    EXPECT_EQ(info.Result()["rows"][1]["messages"], 20);
    TPage after = Unlocked();
    const TReply position = after.Profile("position", {{"account", "acc1"}});
    ASSERT_TRUE(position.Ok()) << position.Body.dump();
    // The cursor was stored together with the messages, so it shows that the sync position came
    // along as well.
    EXPECT_EQ(position.Result()["cursor"], "c1");
}

// Failed removals are reported: a file the store cannot remove stays where it was.
TEST_F(StoreFaults, RemovalsThatFailAreReported) {
    // A folder where the store expects one of its own files cannot be unlinked.
    const auto plantObstacle = [](const std::string& path) {
        // The folder has something in it, so neither unlink nor rmdir can take it away.
        fs::create_directories(path + "/inside");
        std::ofstream(path + "/inside/x") << "x";
    };
    {
        TPage page = Enrolled();
        plantObstacle(DataFolder() + "/box-9.db-journal");
        const TReply cleared = page.Profile("clear");
        EXPECT_EQ(cleared.Code(), "storage") << cleared.Body.dump();
        // The head "lock" goes with the failure: although the clearing did not finish, the page
        // has lost its access, as the "locked" answer to the next call shows.
        EXPECT_EQ(cleared.Head, "lock");
        EXPECT_EQ(page.Profile("stats").Code(), "locked");
        // The obstacle has to go before the next block enrols, or it would disturb that block's
        // own fault.
        fs::remove_all(DataFolder() + "/box-9.db-journal");
    }
    {
        TPage page = Enrolled();
        plantObstacle(DataFolder() + "/revoked.tmp");
        const TReply revoked = page.Profile("revokeAll");
        EXPECT_EQ(revoked.Code(), "storage") << revoked.Body.dump();
        EXPECT_EQ(revoked.Head, "lock");
        fs::remove_all(DataFolder() + "/revoked.tmp");
    }
    {
        TPage page = Enrolled();
        // The marker that keeps local mail off cannot be written.
        plantObstacle(DataFolder() + ".disabled.tmp");
        const TReply removed = Maint("REMOVE");
        EXPECT_EQ(removed.Code(), "storage") << removed.Body.dump();
        EXPECT_EQ(removed.Head, "lock");
        // A failed write must not leave the marker behind under its final name.
        EXPECT_FALSE(PathExists(DataFolder() + ".disabled"));
        fs::remove_all(DataFolder() + ".disabled.tmp");
        // Without the fault the same removals succeed.
        TPage again = Enrolled();
        EXPECT_TRUE(Maint("REMOVE").Ok());
        // This is the counterpart of the check above: once the removal succeeds, the marker is
        // there.
        EXPECT_TRUE(PathExists(DataFolder() + ".disabled"));
    }
}

TEST_F(StoreFaults, PartsLeftByAKilledStoreGoAndTheFolderMovesAwayAndBack) {
    if (UnderWine()) GTEST_SKIP() << "a move on Windows is refused for now: the location file's rule takes POSIX paths";
    TPage page = Enrolled();
    StoreMessages(page, 3);
    // Only 98304 of the 100000 bytes are sent below, so the transfer stays 1696 bytes short and
    // cannot be complete when the store is killed.
    const std::string bytes(100000, 'y');
    const TReply begun = page.Profile("beginBlob", {{"ref", LocalRef("w1")}, {"bytes", bytes.size()},
                                                    {"sha256", Sha256Hex(bytes)}});
    ASSERT_TRUE(begun.Ok()) << begun.Body.dump();
    ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", begun.Result()["transfer"]}, {"offset", 0},
                                            {"data", Base64(bytes.substr(0, 98304))}}).Ok());
    // Counts the paths that end in ".part". The size test comes first because compare throws when
    // its start lies past the end of the string.
    const auto parts = [this] {
        int count = 0;
        for (const std::string& name : NamesIn(DataFolder() + "/blobs"))
            count += name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0 ? 1 : 0;
        return count;
    };
    // Without this the later count of 0 would prove nothing, since there might never have been a
    // part to remove.
    ASSERT_EQ(parts(), 1);
    // SIGKILL cannot be caught, so the store gets no chance to tidy up and the part stays on disk
    // for the next one.
    Store().Kill();
    Restart();
    TPage again = Unlocked();
    ASSERT_TRUE(again.Profile("stats").Ok());
    EXPECT_EQ(parts(), 0) << "the unfinished part is removed when the copy opens";

    const std::string parent = FHome.Root() + "/otherdisk";
    ::mkdir(parent.c_str(), 0700);
    const TReply away = Maint("MOVE", parent);
    ASSERT_TRUE(away.Ok()) << away.Body.dump();
    // The old folder can be reported as cleaned only because the part is gone; the test that
    // follows shows the opposite case with a foreign file.
    EXPECT_EQ(away.Result()["cleaned"], true);
    EXPECT_FALSE(PathExists(DataFolder())) << testing::PrintToString(NamesIn(DataFolder()));
    const TReply home = Maint("MOVE", "");
    ASSERT_TRUE(home.Ok()) << home.Body.dump();
    // The reply names the folder now in use, which must be the default one again.
    EXPECT_EQ(home.Result()["folder"], DataFolder());
    // The messages were stored before the kill and have since been moved twice.
    EXPECT_EQ(Maint("CHECK").Result()["rows"][1]["messages"], 3);
}

TEST_F(StoreFaults, ALeftoverNextToTheCopyIsNotReportedAsCleaned) {
    if (UnderWine()) GTEST_SKIP() << "a move on Windows is refused for now: the location file's rule takes POSIX paths";
    TPage page = Enrolled();
    // Something the store did not make stays, and the move says so.
    std::ofstream(DataFolder() + "/notes.txt") << "mine";
    const std::string parent = FHome.Root() + "/otherdisk";
    ::mkdir(parent.c_str(), 0700);
    const TReply away = Maint("MOVE", parent);
    // A leftover does not make the move fail. The reply is still ok, and only "cleaned" tells that
    // the old folder remains.
    ASSERT_TRUE(away.Ok()) << away.Body.dump();
    EXPECT_EQ(away.Result()["cleaned"], false);
    EXPECT_TRUE(PathExists(DataFolder() + "/notes.txt"));
}

// The store reads the location file by the host's rule: a path the host refuses is
// unreachable here too, even when a folder of that name exists.
TEST_F(StoreFaults, TheLocationFileRuleIsTheHosts) {
    // The moved folder's name is "Lorivan-" and the first 16 characters of the scope. Each case
    // uses it, so that only the parent path differs.
    const std::string name = "/Lorivan-" + FScope.substr(0, 16);
    struct TCase {
        const char* What;
        std::string Parent;  // created, then named in the location file
        bool Accepted;
    };
    // The last three parents lead to the same folder as the plain one, so they are refused for
    // their spelling and not because something is missing. In the UTF-8 case 0xC3 opens a two-byte
    // character, but a slash follows it.
    const std::vector<TCase> cases = {
        {"plain", FHome.Root() + "/disk", true},
        {"not UTF-8", FHome.Root() + "/disk-\xC3", false},
        {"dot part", FHome.Root() + "/./disk", false},
        {"dot-dot part", FHome.Root() + "/disk/../disk", false},
        {"empty part", FHome.Root() + "//disk", false},
    };
    for (const TCase& c : cases) {
        fs::create_directories(c.Parent + name);
        fs::create_directories(FHome.OfflineRoot());
        // Truncating replaces the path of the case before, and no newline is written after the
        // path.
        std::ofstream(DataFolder() + ".location", std::ios::binary | std::ios::trunc) << c.Parent + name;
        // A new store for each case makes sure that nothing it remembers from the previous
        // location file decides the answer.
        Restart();
        const TReply info = Maint("INFO");
        if (c.Accepted) {
            EXPECT_TRUE(info.Ok()) << c.What << " " << info.Body.dump();
            // The path is accepted and the folder is there, but it holds no copy, so the state is
            // "empty" and not an error.
            EXPECT_EQ(info.Result()["state"], "empty") << c.What;
        } else {
            EXPECT_EQ(info.Code(), "location") << c.What << " " << info.Body.dump();
            EXPECT_EQ(info.Head, "disk") << c.What;
        }
    }
}

TEST_F(StoreFaults, OpenTransfersAreBoundedAndHoldNoDescriptorWhileIdle) {
    TPage page = Enrolled();
    // Warm up: the databases and the blob folder are open or made once.
    SaveFile(page, "warm", "warm");
    const int before = OpenDescriptors(Store().Pid());
    // A count of 0 would mean that /proc could not be read, and the comparisons with before would
    // then hold for no reason.
    ASSERT_GT(before, 0);
    std::vector<std::string> transfers;
    const std::string bytes(1000, 'z');
    // Opens 16 transfers, as many as one page may have, and gives each the first 10 of its 1000
    // bytes so that they have really begun to write.
    for (int i = 0; i < 16; ++i) {
        const TReply begun = page.Profile("beginBlob", {{"ref", LocalRef("f" + std::to_string(i))},
                                                        {"bytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}});
        ASSERT_TRUE(begun.Ok()) << i << " " << begun.Body.dump();
        transfers.push_back(begun.Result()["transfer"]);
        ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", transfers.back()}, {"offset", 0},
                                                {"data", Base64(bytes.substr(0, 10))}}).Ok());
    }
    EXPECT_EQ(OpenDescriptors(Store().Pid()), before) << "an idle transfer holds no descriptor";
    // One document past its bound: refused, and nothing else suffers.
    const TReply refused = page.Profile("beginBlob", {{"ref", LocalRef("f16")}, {"bytes", 4}, {"sha256", Sha256Hex("more")}});
    // The 17th transfer is turned away with "busy", not granted at the cost of an older one. The
    // idle test below sets the idle time to 0 and gets the other outcome.
    EXPECT_EQ(refused.Code(), "busy") << refused.Body.dump();
    TPage other = Unlocked();
    SaveFile(other, "other", "from another page");
    EXPECT_TRUE(other.Profile("stats").Ok());
    // The open transfers still finish.
    for (const std::string& id : transfers) {
        // The remaining 990 bytes go on from offset 10, where the first append stopped.
        ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", id}, {"offset", 10}, {"data", Base64(bytes.substr(10))}}).Ok());
        const TReply done = page.Profile("finishBlob", {{"transfer", id}});
        ASSERT_TRUE(done.Ok()) << done.Body.dump();
        EXPECT_EQ(done.Result()["sha256"], Sha256Hex(bytes));
    }
    // The file refused before now goes through, because finishing the 16 transfers has freed their
    // places.
    SaveFile(page, "f16", "more");

    // In all: documents together are bounded too.
    std::vector<TPage> pages;
    int refusedInAll = 0, begunInAll = 0;
    for (int p = 0; p < 5; ++p) {
        // Growing the vector needs only copy construction, which TPage allows; its reference
        // member rules out assignment, so operations such as erase would not compile.
        pages.push_back(Unlocked());
        for (int i = 0; i < 16; ++i) {
            const std::string content = "p" + std::to_string(p) + "-" + std::to_string(i);
            const TReply reply = pages.back().Profile("beginBlob", {{"ref", LocalRef(content)}, {"bytes", content.size()},
                                                                    {"sha256", Sha256Hex(content)}});
            // A refusal counts only when its code is "busy"; any other error is reported as a
            // failure and not mistaken for the bound.
            if (reply.Ok()) ++begunInAll;
            else if (reply.Code() == "busy") ++refusedInAll;
            else ADD_FAILURE() << reply.Body.dump();
        }
    }
    // Five pages ask for 16 each, 80 in all, and none goes past its own bound. The first four get
    // their 64, and the fifth is refused all 16 by the common bound.
    EXPECT_EQ(begunInAll, 64);
    EXPECT_EQ(refusedInAll, 16);
    EXPECT_EQ(OpenDescriptors(Store().Pid()), before);
    // A closed document's transfers make room again.
    pages.front().Send("CLOSE", "");
    // The last page held no transfer, so its success shows that closing the first page gave places
    // back to the others.
    SaveFile(pages.back(), "after-close", "room again");
}

TEST_F(StoreFaults, AnIdleTransferGivesWayAtTheBound) {
    // The setting reaches the store through its environment, so it needs a restart. With an idle
    // time of 0, a transfer may be displaced as soon as a place is wanted.
    Restart({{"LORIVAN_STORE_TRANSFER_IDLE_MS", "0"}});
    TPage page = Enrolled();
    std::vector<std::string> transfers;
    for (int i = 0; i < 16; ++i) {
        const TReply begun = page.Profile("beginBlob", {{"ref", LocalRef("f" + std::to_string(i))}, {"bytes", 4},
                                                        {"sha256", Sha256Hex("four")}});
        ASSERT_TRUE(begun.Ok()) << begun.Body.dump();
        transfers.push_back(begun.Result()["transfer"]);
    }
    // Transfers 1 … 15 were touched after the first; the first, oldest, gives way.
    for (std::size_t i = 1; i < transfers.size(); ++i)
        ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", transfers[i]}, {"offset", 0}, {"data", Base64("fo")}}).Ok());
    const TReply begun = page.Profile("beginBlob", {{"ref", LocalRef("f16")}, {"bytes", 4}, {"sha256", Sha256Hex("four")}});
    ASSERT_TRUE(begun.Ok()) << begun.Body.dump();
    // The displaced transfer is unknown from now on: its id answers "missing" instead of writing
    // to a file that is gone.
    EXPECT_EQ(page.Profile("appendBlob", {{"transfer", transfers[0]}, {"offset", 0}, {"data", Base64("fo")}}).Code(), "missing");
    // The second oldest was left alone. "ur" at offset 2 completes the "fo" sent before to "four",
    // whose size and hash were announced at the start, so it can be finished.
    EXPECT_TRUE(page.Profile("appendBlob", {{"transfer", transfers[1]}, {"offset", 2}, {"data", Base64("ur")}}).Ok());
    EXPECT_TRUE(page.Profile("finishBlob", {{"transfer", transfers[1]}}).Ok());
}

}  // namespace
}  // namespace lorivan::store::test
