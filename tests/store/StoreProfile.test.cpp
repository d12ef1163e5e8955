// Profile life over real pipes: unlock, enrol, lock, clear, revokeAll, handles and
// their generations, documents (CLOSE), the account lock (LOCK), leases and proofs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

using Profile = StoreTest;

// Writes exactly the given bytes: binary mode adds no line-end translation, which matters for the
// location test where one trailing newline is the case under test. It makes no folders and reports
// no failure, so the parent folder must exist before the call.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST_F(Profile, UnlockWithoutLocalCopyAnswersNullThenEnrolCreatesIt) {
    TPage page = NewPage();
    // Having no copy is a successful answer with a null result, not an error, so a page has to
    // look at the result and not only at Ok().
    const TReply none = page.Call("unlock", {{"user_id", nullptr}, {"interactive", true}});
    ASSERT_TRUE(none.Ok());
    EXPECT_TRUE(none.Result().is_null());
    // Unlocking must leave the disk as it was; only enrolment may write the key.
    EXPECT_FALSE(PathExists(DataFolder() + "/profile.key"));

    const TReply enrolled = page.Call("enroll", EnrollArgs());
    ASSERT_TRUE(enrolled.Ok()) << enrolled.Body.dump();
    EXPECT_FALSE(enrolled.Result()["handle"].get<std::string>().empty());
    EXPECT_EQ(enrolled.Result()["identity"], (TJson{{"tenant_id", "t1"}, {"user_id", "u1"}}));
    EXPECT_TRUE(PathExists(DataFolder() + "/profile.key"));

    // A new process opens the same copy with the sealed key.
    Restart();
    TPage again = Unlocked();
    EXPECT_FALSE(again.Handle.empty());
    const TReply settings = again.Profile("settings");
    ASSERT_TRUE(settings.Ok()) << settings.Body.dump();
    // The account was sent to the earlier process at enrolment, so finding it here shows that the
    // settings came from disk.
    EXPECT_EQ(settings.Result()["accounts"][0]["id"], "acc1");
}

TEST_F(Profile, EnrolRefusesAnotherIdentityAndBadArguments) {
    Enrolled("u1");
    TPage other = NewPage();
    // The refusal depends on the copy and not on the page: this page never held a handle, yet u2
    // cannot take over the copy that u1 enrolled.
    EXPECT_EQ(other.Call("enroll", EnrollArgs("u2")).Code(), "identity_changed");
    // One defect per entry: no user_id, a numeric user_id, settings that are a string, an account
    // with an empty id. The last two name the rightful owner, so their refusal cannot come from an
    // identity mismatch; the first two must answer "invalid_argument" and not "identity_changed".
    const TJson bad[] = {
        {{"identity", {{"tenant_id", "t1"}}}, {"settings", TJson::object()}, {"accounts", TJson::array()}},
        {{"identity", {{"tenant_id", "t1"}, {"user_id", 7}}}, {"settings", TJson::object()}, {"accounts", TJson::array()}},
        {{"identity", {{"tenant_id", "t1"}, {"user_id", "u1"}}}, {"settings", "all"}, {"accounts", TJson::array()}},
        {{"identity", {{"tenant_id", "t1"}, {"user_id", "u1"}}}, {"settings", TJson::object()}, {"accounts", {{{"id", ""}}}}},
    };
    for (const TJson& args : bad) EXPECT_EQ(other.Call("enroll", args).Code(), "invalid_argument") << args.dump();
}

TEST_F(Profile, AnEnrolmentCutOffAfterTheKeyIsCompletedByTheNextOne) {
    // The enrolment stopped after writing the key, before the common database existed:
    // here a folder in its place makes the database impossible to create. (Deleting the
    // database of a finished enrolment would instead read as a rolled-back copy.)
    ::mkdir((FHome.LocalAppData() + "/LorivanCEF").c_str(), 0700);
    ::mkdir(FHome.OfflineRoot().c_str(), 0700);
    ::mkdir(DataFolder().c_str(), 0700);
    ::mkdir((DataFolder() + "/common.db").c_str(), 0700);
    // The folder standing at common.db makes this fail, but only after the key is on disk, as the
    // check after the restart confirms.
    EXPECT_FALSE(NewPage().Call("enroll", EnrollArgs("u1")).Ok());
    ::rmdir((DataFolder() + "/common.db").c_str());
    Restart();
    ASSERT_TRUE(PathExists(DataFolder() + "/profile.key"));
    // A key without its database counts as no copy at all, so unlock answers null. The unfinished
    // attempt by u1 has not bound the copy to u1, which is why u2 may complete it below.
    EXPECT_TRUE(NewPage().Call("unlock", {{"user_id", "u2"}, {"interactive", true}}).Result().is_null());
    const TReply enrolled = NewPage().Call("enroll", EnrollArgs("u2"));
    ASSERT_TRUE(enrolled.Ok()) << enrolled.Body.dump();
    EXPECT_EQ(enrolled.Result()["identity"]["user_id"], "u2");
    // From now on the copy belongs to that user.
    EXPECT_EQ(NewPage().Call("enroll", EnrollArgs("u3")).Code(), "identity_changed");
    EXPECT_EQ(NewPage().Call("unlock", {{"user_id", "u2"}}).Result()["identity"]["user_id"], "u2");
}

TEST_F(Profile, DisabledMarkerAnswersDisabledAndOnlyExplicitEnrolmentClearsIt) {
    ::mkdir((FHome.LocalAppData() + "/LorivanCEF").c_str(), 0700);
    ::mkdir(FHome.OfflineRoot().c_str(), 0700);
    // The marker sits beside the data folder, not in it, so it can exist while there is no copy.
    // Its parent folders are made first because WriteText would otherwise write nothing and say
    // nothing.
    WriteText(DataFolder() + ".disabled", "x");
    TPage page = NewPage();
    EXPECT_EQ(page.Call("unlock", {{"user_id", "u1"}}).Result(), (TJson{{"disabled", true}}));
    TJson automatic = EnrollArgs();
    // This flag is the only difference between the enrolment refused here and the one accepted
    // below.
    automatic["automatic"] = true;
    EXPECT_EQ(page.Call("enroll", automatic).Result(), (TJson{{"disabled", true}}));
    EXPECT_FALSE(PathExists(DataFolder() + "/profile.key"));
    const TReply explicitEnrol = page.Call("enroll", EnrollArgs());
    ASSERT_TRUE(explicitEnrol.Result().contains("handle")) << explicitEnrol.Body.dump();
    // The marker has to go with the explicit enrolment, or the next unlock would answer "disabled"
    // again despite the new copy.
    EXPECT_FALSE(PathExists(DataFolder() + ".disabled"));
}

TEST_F(Profile, HandlesAreBoundToDocumentScopeAndGeneration) {
    TPage owner = Enrolled();
    ASSERT_TRUE(owner.Profile("stats").Ok());
    // Another document presenting the same handle.
    TPage foreign = NewPage();
    // The handle value is genuine; only the document differs, so knowing a handle is not enough to
    // use it.
    foreign.Handle = owner.Handle;
    EXPECT_EQ(foreign.Profile("stats").Code(), "locked");
    // The same handle for another account's scope.
    TPage otherScope(Store(), ScopeOf(FOrigin, "someone@example.test"), FOrigin, owner.Token);
    // Here the origin and the document token are the owner's own and the scope alone differs.
    otherScope.Handle = owner.Handle;
    EXPECT_EQ(otherScope.Profile("stats").Code(), "locked");
    // No handle, a made-up handle, a handle of the wrong type.
    EXPECT_EQ(owner.Call("stats").Code(), "locked");
    EXPECT_EQ(owner.Call("stats", {{"profile", "p.00"}}).Code(), "locked");
    // A handle of the wrong type reads as no handle and answers "locked", unlike other badly typed
    // arguments, which answer "invalid_argument".
    EXPECT_EQ(owner.Call("stats", {{"profile", 12}}).Code(), "locked");

    // A lock from any page ends every handle of the account: they are stale afterwards.
    TPage second = Unlocked();
    const TReply locked = second.Profile("lock");
    ASSERT_TRUE(locked.Ok());
    // The head travels apart from the JSON body; "lock" there accompanies the successful result.
    EXPECT_EQ(locked.Head, "lock");
    EXPECT_EQ(owner.Profile("stats").Code(), "locked");
    EXPECT_EQ(second.Profile("stats").Code(), "locked");
    // Unlocking again gives a new, working handle.
    TPage third = Unlocked();
    EXPECT_TRUE(third.Profile("stats").Ok());
}

TEST_F(Profile, LockCommandLocksTheAccountBeingLeft) {
    TPage page = Enrolled();
    // Sent straight to the store and not through a page: the request names the scope and origin
    // but carries no handle, and still ends the handle the page holds.
    const TReply reply = TStoreProcess::Parse(Store().Transact("LOCK||0||" + FScope + "|" + FOrigin + "|"));
    EXPECT_TRUE(reply.Ok());
    EXPECT_EQ(page.Profile("stats").Code(), "locked");
    // This lock only ends handles. The copy stays and the same user can unlock it at once.
    EXPECT_TRUE(Unlocked().Profile("stats").Ok());
}

TEST_F(Profile, CloseReleasesWhatTheDocumentHeld) {
    TPage a = Enrolled();
    TPage b = Unlocked();
    const TReply lease = a.Profile("acquire");
    ASSERT_TRUE(lease.Result().contains("lease"));
    // A lease held elsewhere is not an error: the reply simply lacks the "lease" key.
    EXPECT_FALSE(b.Profile("acquire").Result().contains("lease"));
    EXPECT_TRUE(a.Send("CLOSE", "").Ok());
    // A's handle is gone, and its lease with it: B may sync now.
    EXPECT_EQ(a.Profile("stats").Code(), "locked");
    EXPECT_TRUE(b.Profile("acquire").Result().contains("lease"));
    // CLOSE ends only what the sending document held, so B's handle for the same account lives on.
    EXPECT_TRUE(b.Profile("stats").Ok());
}

TEST_F(Profile, ADocumentWhoseEventIsSignalledHoldsNothing) {
    // The host makes the document's event before the page binds, and signals it when
    // the document goes away without "CLOSE".
    if (UnderWine())
        GTEST_SKIP() << "the Windows store watches a Win32 named event, which a Linux test cannot make; "
                        "the named event itself is tested by windows_seams";
    // The token is chosen before the page exists because the event's name is built from it, and
    // the event must be there before the first call.
    const std::string token = NewToken();
    const std::string name = "/LorivanOffline-" + token;
    // O_EXCL makes a leftover event of the same name fail the test instead of being reused. The
    // count starts at 0, which means not signalled.
    sem_t* event = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(event, SEM_FAILED);
    TPage a(Store(), FScope, FOrigin, token);
    a.Handle = a.Call("enroll", EnrollArgs()).Result()["handle"];
    ASSERT_TRUE(a.Profile("acquire").Result().contains("lease"));
    TPage b = Unlocked();
    EXPECT_FALSE(b.Profile("acquire").Result().contains("lease"));
    // Raises the count from 0 to 1. No CLOSE is sent and nothing waits, so the store must notice
    // the signal by the time it answers B's very next request.
    sem_post(event);
    EXPECT_TRUE(b.Profile("acquire").Result().contains("lease"));
    EXPECT_EQ(a.Profile("stats").Code(), "locked");
    sem_close(event);
    // sem_close only drops this process's reference; the name would outlive the test without the
    // unlink.
    sem_unlink(name.c_str());
}

TEST_F(Profile, OneLeaseHolderAtATimeAcrossDocuments) {
    TPage a = Enrolled();
    TPage b = Unlocked();
    const TReply first = a.Profile("acquire");
    ASSERT_TRUE(first.Result().contains("lease")) << first.Body.dump();
    a.LeaseToken = first.Result()["lease"];
    const TReply blocked = b.Profile("acquire");
    ASSERT_TRUE(blocked.Ok());
    EXPECT_FALSE(blocked.Result().contains("lease"));
    EXPECT_TRUE(a.Lease("renew").Ok());
    // B cannot use A's lease token: the token is bound to A's document.
    b.LeaseToken = a.LeaseToken;
    // A holds the lease at this moment, so the token is live and only the document presenting it
    // is wrong.
    EXPECT_EQ(b.Lease("renew").Code(), "locked");
    EXPECT_EQ(b.Lease("complete", {{"at", "2026-01-01T00:00:00Z"}}).Code(), "locked");
    // Lease calls without a lease fail.
    EXPECT_EQ(a.Profile("complete", {{"at", "2026-01-01T00:00:00Z"}}).Code(), "locked");
    EXPECT_TRUE(a.Lease("release").Ok());
    // A released token is dead even for the document that was given it.
    EXPECT_EQ(a.Lease("renew").Code(), "locked");
    const TReply second = b.Profile("acquire");
    ASSERT_TRUE(second.Result().contains("lease"));
}

TEST_F(Profile, ALeaseNotRenewedExpires) {
    // The lifetime is set through the environment, so the store has to restart before any page is
    // made. With 1000 ms, the 1300 ms sleep below passes the end by 300 ms.
    Restart({{"LORIVAN_STORE_LEASE_MS", "1000"}});
    TPage a = Enrolled();
    TPage b = Unlocked();
    a.LeaseToken = a.Profile("acquire").Result()["lease"];
    EXPECT_FALSE(b.Profile("acquire").Result().contains("lease"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // Checked before B acquires, so the refusal comes from the elapsed time and not from a new
    // holder. A late renewal does not revive the lease.
    EXPECT_EQ(a.Lease("renew").Code(), "locked");
    EXPECT_TRUE(b.Profile("acquire").Result().contains("lease"));
}

TEST_F(Profile, ClearDeletesTheLocalCopy) {
    TPage page = Enrolled();
    // Makes sure the file was there, so that its absence after "clear" means something.
    ASSERT_TRUE(PathExists(DataFolder() + "/common.db"));
    const TReply cleared = page.Profile("clear");
    ASSERT_TRUE(cleared.Ok());
    EXPECT_EQ(cleared.Head, "lock");
    EXPECT_FALSE(PathExists(DataFolder() + "/profile.key"));
    EXPECT_FALSE(PathExists(DataFolder() + "/common.db"));
    EXPECT_EQ(page.Profile("stats").Code(), "locked");
    // The owner now gets the same null as before any enrolment: "clear" leaves no marker that
    // changes the answer.
    EXPECT_TRUE(NewPage().Call("unlock", {{"user_id", "u1"}}).Result().is_null());
}

TEST_F(Profile, RevokeAllRemovesDataAndLeavesTheRevokedMarker) {
    TPage page = Enrolled();
    const TReply revoked = page.Profile("revokeAll");
    ASSERT_TRUE(revoked.Ok());
    EXPECT_EQ(revoked.Head, "lock");
    // This marker lies inside the data folder, so the folder itself outlives the removal of the
    // key.
    EXPECT_TRUE(PathExists(DataFolder() + "/revoked"));
    EXPECT_FALSE(PathExists(DataFolder() + "/profile.key"));
    // A later enrolment starts afresh and takes the marker away.
    Enrolled();
    EXPECT_FALSE(PathExists(DataFolder() + "/revoked"));
}

TEST_F(Profile, ProofOfAnotherIdentityLocksTheCopyUntilItsUserReturns) {
    TPage page = Enrolled();
    const TReply same = page.Send("PROOF", R"({"v":1,"ok":true,"tenant_id":"t1","user_id":"u1","accounts":[]})");
    // A proof that matches the copy's identity passes without a head, and the page stays unlocked.
    EXPECT_EQ(same.Head, "");
    const TReply other = page.Send("PROOF", R"({"v":1,"ok":true,"tenant_id":"t1","user_id":"intruder","accounts":[]})");
    EXPECT_EQ(other.Head, "lock");
    // The lock is kept as a file, unlike the one made by the "lock" method, after which a plain
    // unlock is enough.
    EXPECT_TRUE(PathExists(DataFolder() + "/locked"));
    EXPECT_EQ(page.Profile("stats").Code(), "locked");
    // A null user_id does not say who is asking, so it cannot lift this lock; only naming the
    // copy's own user does.
    EXPECT_EQ(NewPage().Call("unlock", {{"user_id", nullptr}}).Code(), "locked");
    EXPECT_EQ(NewPage().Call("unlock", {{"user_id", "intruder"}}).Code(), "locked");
    TPage back = Unlocked();
    EXPECT_TRUE(back.Profile("stats").Ok());
    EXPECT_FALSE(PathExists(DataFolder() + "/locked"));
}

TEST_F(Profile, ProofOfRevocationRemovesTheCopy) {
    TPage page = Enrolled();
    // The proof names the copy's own user, so it is the failure code that removes the data. A
    // foreign identity, by contrast, only locks it.
    const TReply reply = page.Send(
        "PROOF", R"({"v":1,"ok":false,"code":"mail_revoked","tenant_id":"t1","user_id":"u1"})");
    EXPECT_EQ(reply.Head, "lock");
    EXPECT_TRUE(PathExists(DataFolder() + "/revoked"));
    EXPECT_FALSE(PathExists(DataFolder() + "/profile.key"));
}

TEST_F(Profile, UnreachableDataFolderAnswersLocationWithTheDiskHead) {
    TPage page = Enrolled();
    // The copy moved to a disk that is not there.
    const std::string moved = FHome.Root() + "/gone/Lorivan-" + FScope.substr(0, 16);
    WriteText(DataFolder() + ".location", moved);
    for (const char* method : {"capabilities", "unlock"}) {
        const TReply reply = page.Call(method, {{"user_id", "u1"}});
        EXPECT_EQ(reply.Code(), "location") << method;
        EXPECT_EQ(reply.Head, "disk") << method;
    }
    // The page still holds its handle, yet the answer is "location" and not "locked": the missing
    // folder takes precedence.
    const TReply stats = page.Profile("stats");
    EXPECT_EQ(stats.Code(), "location");
    EXPECT_EQ(stats.Head, "disk");
    // Location files the host would not accept make the folder unreachable too.
    for (const std::string& text : {moved + "\n", "//server/share/Lorivan-" + FScope.substr(0, 16),
                                    FHome.Root() + "/Lorivan-wrongname", std::string("relative/Lorivan-") + FScope.substr(0, 16),
                                    FHome.Root() + "/../Lorivan-" + FScope.substr(0, 16)}) {
        // The texts are, in turn, a trailing newline, a network path, a wrong folder name, a
        // relative path and a path with a ".." step.
        WriteText(DataFolder() + ".location", text);
        EXPECT_EQ(page.Call("capabilities").Code(), "location") << text;
    }
    ::unlink((DataFolder() + ".location").c_str());
    EXPECT_TRUE(page.Call("capabilities").Ok());
}

TEST_F(Profile, SqlLookingTextIsStoredAsText) {
    TPage page = Enrolled();
    // The quote and bracket would end a string literal and the dashes would comment out the rest,
    // so pasting this into a statement would drop a table.
    const std::string nasty = "x'); DROP TABLE messages; --";
    TJson args = EnrollArgs();
    // The folder id uses a double quote, which would break out of a quoted identifier as the
    // single quote breaks out of a literal.
    args["settings"]["scopes"] = {{{"account", nasty}, {"folders", {"inbox\" OR 1=1 --"}}}};
    args["accounts"] = {{{"id", nasty}, {"label", "'; DELETE FROM meta; --"}, {"folders", {{{"id", "inbox\" OR 1=1 --"}}}}}};
    ASSERT_TRUE(page.Profile("configure", args).Ok());
    const TReply settings = page.Profile("settings");
    EXPECT_EQ(settings.Result()["accounts"][0]["id"], nasty);
    EXPECT_EQ(settings.Result()["scopes"][0]["folders"][0], "inbox\" OR 1=1 --");
    // Here the text is a lookup key and not just a stored value, so it has to match its own row
    // exactly.
    const TReply position = page.Profile("position", {{"account", nasty}});
    EXPECT_TRUE(position.Ok());
    const TReply diagnostic = page.Profile("diagnostic", {{"step", "sync"}, {"code", "network"}, {"account", nasty}});
    EXPECT_TRUE(diagnostic.Ok());
    Restart();
    // Read by a new process, so the text also survived the trip through the disk unchanged.
    EXPECT_TRUE(Unlocked().Profile("settings").Result()["accounts"][0]["id"] == nasty);
}

TEST_F(Profile, WrongArgumentTypesAreRefused) {
    TPage page = Enrolled();
    struct TCase {
        const char* Method;
        TJson Args;
    } cases[] = {
        {"unlock", {{"user_id", TJson::array()}}},
        {"unlock", {{"interactive", "yes"}}},
        {"position", {{"account", 5}}},
        {"downloads", {{"account", "acc1"}, {"limit", "ten"}}},
        {"downloads", {{"account", "acc1"}, {"limit", -1}}},
        {"configure", {{"settings", TJson::array()}, {"accounts", TJson::array()}}},
        {"diagnostic", {{"step", "Sync"}, {"code", "x"}}},
        {"readBlob", {{"account", "acc1"}, {"sha256", "nothex"}, {"offset", 0}}},
    };
    // Some cases have the right type but a value out of bounds, such as the limit of -1 or "Sync",
    // where the lower-case "sync" is accepted elsewhere.
    for (const TCase& c : cases) {
        TJson args = c.Args;
        // Without a valid handle these calls would answer "locked" before their arguments
        // mattered; unlock needs none. The std::string makes this a comparison of text and not of
        // pointers.
        if (c.Method != std::string("unlock")) args["profile"] = page.Handle;
        EXPECT_EQ(page.Call(c.Method, args).Code(), "invalid_argument") << c.Method << " " << c.Args.dump();
    }
}

}  // namespace
}  // namespace lorivan::store::test
