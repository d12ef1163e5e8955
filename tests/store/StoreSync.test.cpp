// A whole sync walked through the store methods over real pipes, with the statistics
// at each step, the outgoing queue across a crash, blobs, and refused input.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

// Drives the store with JSON calls and compares its answers, statistics and maintenance reports
// after each stage of a sync. Tests begin with Syncing, which enrolls a page and takes its lease,
// then usually send reconcile and feed listing pages built from Message and Batch through
// PageCall. A page moves the stored cursor and creates download jobs, which body, missing and the
// blob calls then settle. Each PageCall must quote the cursor the previous page left, so the order
// of calls within a test matters.
class Sync : public StoreTest {
protected:
    // Enrolls profile u1 and keeps the acquired lease in page.LeaseToken, so this must run before
    // any page.Lease call. An empty token is reported by EXPECT, which does not stop the test.
    // With files set to false, attachments are not queued for download unless a test wants one or
    // changes the settings.
    TPage Syncing(bool files = true) {
        TPage page = Enrolled("u1", files);
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        EXPECT_FALSE(page.LeaseToken.empty());
        return page;
    }
    // A listed message brings one body job plus one job for each attachment when files are on, so
    // the default of one file makes two jobs per message. Attachments are named a0, a1 and so on,
    // and tests address them by those ids. The subject, name and sender are distinctive on
    // purpose: the diagnostics test searches its report for them.
    static TJson Message(const std::string& id, const std::string& bodyRevision = "b1", int files = 1) {
        TJson attachments = TJson::array();
        for (int i = 0; i < files; ++i)
            attachments.push_back({{"id", "a" + std::to_string(i)}, {"name", "file.bin"}, {"bytes", 3}, {"inline", false}});
        return {{"id", id}, {"account_id", "acc1"}, {"folder_id", "inbox"}, {"revision", "r1"},
                {"body_revision", bodyRevision}, {"subject", "Secret subject of " + id}, {"name", "Alice Hiddenname"},
                {"sender", "alice.hidden@example.test"}, {"date", "2026-01-02T03:04:05Z"}, {"read", false},
                {"attachments", attachments}};
    }
    // Builds a listing page with the defaults of a full listing that fits in one page: initial is
    // true and hasMore is false. Tests pass hasMore as true to leave a listing open, and initial
    // as false for a delta. Some calls give empty braces for removed, which makes it JSON null
    // instead of an empty array, and the store is expected to take both.
    static TJson Batch(const std::string& next, TJson upserts, TJson removed = TJson::array(), bool initial = true,
                       bool hasMore = false) {
        return {{"account_id", "acc1"}, {"next_cursor", next}, {"has_more", hasMore}, {"initial", initial},
                {"upserts", std::move(upserts)}, {"removed", std::move(removed)}};
    }
    // The outer account is fixed to acc1 whatever the batch says, which lets a test send a batch
    // whose account_id disagrees with it. previous is the cursor the caller believes is stored:
    // null for a first page and for the page that starts a rebuild with reset.
    static TReply PageCall(TPage& page, const TJson& previous, const TJson& batch, bool reset = false) {
        return page.Lease("page", {{"account", "acc1"}, {"previous", previous}, {"batch", batch}, {"reset", reset}});
    }
    // Returns the whole statistics object, so a test can keep a copy and later compare every field
    // at once. A failed call is reported with its body, but does not end the test by itself.
    static TJson Stats(TPage& page) {
        const TReply reply = page.Profile("stats");
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
        return reply.Result();
    }
    // Sends the bytes through the three separate calls: beginBlob declares length and digest,
    // appendBlob carries the parts, finishBlob closes the transfer. Empty input skips the loop and
    // goes straight to the finish. Returns the digest the store answered, or an empty string when
    // the finish failed.
    static std::string StoreBlob(TPage& page, const TJson& ref, const std::string& bytes) {
        const std::string digest = Sha256Hex(bytes);
        const TReply begin = page.Lease("beginBlob", {{"ref", ref}, {"bytes", bytes.size()}, {"sha256", digest}});
        EXPECT_TRUE(begin.Ok()) << begin.Body.dump();
        std::size_t at = 0;
        while (at < bytes.size()) {
            // A part holds at most 98304 raw bytes, the size the store accepts in one call. It is
            // divisible by 3, so a full part encodes to 131072 characters without padding.
            const std::string part = bytes.substr(at, 98304);
            const std::string b64 = Base64(part);
            const TReply appended = page.Lease("appendBlob", {{"transfer", begin.Result()["transfer"]}, {"offset", at}, {"data", b64}});
            EXPECT_TRUE(appended.Ok()) << appended.Body.dump();
            // The offset counts raw bytes, not base64 characters, so it advances by the size of
            // the part before encoding.
            at += part.size();
        }
        const TReply finished = page.Lease("finishBlob", {{"transfer", begin.Result()["transfer"]}});
        EXPECT_TRUE(finished.Ok()) << finished.Body.dump();
        return finished.Ok() ? finished.Result()["sha256"].get<std::string>() : std::string();
    }
    // Encodes independently of the store, so a decoding error there cannot cancel itself out here.
    // For example "bc" is 0x62 0x63, giving v = 0x626300 and the indexes 24, 38 and 12, so the
    // result is "YmM=".
    static std::string Base64(const std::string& bytes) {
        static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
        // bytes. The loop leaves zero, one or two bytes for the padded branches below.
        for (; i + 2 < bytes.size(); i += 3) {
            // The casts to unsigned char are needed where char is signed: a byte such as 0xFF
            // would otherwise extend its sign over the higher bits and give indexes outside the
            // table.
            const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
            out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
        }
        if (bytes.size() - i == 1) {
            const unsigned v = (unsigned char)bytes[i] << 16;
            out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
        } else if (bytes.size() - i == 2) {
            const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
            out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
        }
        return out;
    }
};

// Follows one store from enrollment to a delta page, so each count builds on the step before it.
// Changing the number of messages or files in one step shifts the expectations after it.
TEST_F(Sync, AWholeCycleWithStatisticsAtEachStep) {
    TPage page = Syncing();
    // Before the first cycle nothing is missing, yet the copy is not ready: an empty job queue
    // alone does not make it so.
    TJson s = Stats(page);
    EXPECT_EQ(s["ready"], false);
    EXPECT_EQ(s["missing"], 0);
    EXPECT_TRUE(s["lastSyncAt"].is_null());

    // Reconcile with the server's list: one account, one folder.
    const TJson accounts = {{{"id", "acc1"}, {"write", true}, {"label", "Pracovní"}, {"folders", {{{"id", "inbox"}}, {{"id", "spam"}}}}}};
    const TReply reconciled = page.Lease("reconcile", {{"accounts", accounts}});
    ASSERT_TRUE(reconciled.Ok()) << reconciled.Body.dump();
    // The server also lists spam, but the scope answered back holds inbox alone, so a folder being
    // listed does not select it. The extra pair of braces makes the expected value an array
    // holding one object.
    EXPECT_EQ(reconciled.Result()["scopes"], (TJson{{{"account", "acc1"}, {"folders", {"inbox"}}, {"days", 0}}}));
    EXPECT_EQ(reconciled.Result()["revoked"], TJson::array());
    // Before the first page the stored cursor is null, which is why the first PageCall passes
    // nullptr as previous.
    EXPECT_EQ(page.Profile("position", {{"account", "acc1"}}).Result(), (TJson{{"cursor", nullptr}, {"rebuilding", false}}));

    // Two pages of a full listing: 3 messages with one file each → 6 jobs.
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1"), Message("m2")}, {}, true, true)).Ok());
    // Two messages with a body and a file each make 4 jobs, counted as soon as the page is stored
    // and before the listing has ended.
    EXPECT_EQ(Stats(page)["missing"], 4);
    // previous is now c1, the next_cursor of the page before. The page ends the listing because
    // its has_more is false.
    ASSERT_TRUE(PageCall(page, "c1", Batch("c2", {Message("m3")}, {}, true, false)).Ok());
    s = Stats(page);
    EXPECT_EQ(s["missing"], 6);
    EXPECT_EQ(s["failed"], 0);
    EXPECT_EQ(page.Profile("position", {{"account", "acc1"}}).Result()["cursor"], "c2");

    // Downloads: bodies and files of the three messages.
    const TReply jobs = page.Profile("downloads", {{"account", "acc1"}, {"limit", 20}, {"priorityOnly", false}});
    ASSERT_TRUE(jobs.Ok());
    // Twice three messages gives 6 jobs, below the limit of 20, so one call hands out the whole
    // queue.
    ASSERT_EQ(jobs.Result().size(), 6u);
    int bodies = 0;
    for (const TJson& job : jobs.Result()) {
        EXPECT_EQ(job["body_revision"], "b1");
        if (job["kind"] == "body") ++bodies;
        else EXPECT_TRUE(job.contains("attachment_id"));
    }
    EXPECT_EQ(bodies, 3);
    // priorityOnly narrows the answer to jobs asked for with want. Nothing has been wanted yet, so
    // the list is empty although 6 jobs are queued.
    EXPECT_TRUE(page.Profile("downloads", {{"account", "acc1"}, {"limit", 8}, {"priorityOnly", true}}).Result().empty());

    // Bodies arrive; one message's body is unavailable.
    for (const char* id : {"m1", "m2"})
        ASSERT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", id}, {"body_revision", "b1"}}},
                                        {"text", "hello"}, {"html", "<p>hello</p>"}}).Ok());
    // An unavailable body is reported with its reason instead of its text. The job stays on
    // record: it keeps counting as missing and also counts as failed.
    ASSERT_TRUE(page.Lease("missing", {{"account", "acc1"}, {"job", {{"message_id", "m3"}, {"body_revision", "b1"}}},
                                       {"code", "body_unavailable"}, {"http", 404}}).Ok());
    s = Stats(page);
    // Of 6 jobs the two stored bodies are gone, which leaves three files and the failed body of
    // m3. failed is therefore a part of missing and must not be added to it.
    EXPECT_EQ(s["missing"], 4);
    EXPECT_EQ(s["failed"], 1);
    EXPECT_GE(s["estimateMinutes"].get<int>(), 1);

    // Files arrive as blobs and complete their jobs.
    for (const char* id : {"m1", "m2", "m3"})
        StoreBlob(page, {{"account", "acc1"}, {"message_id", id}, {"body_revision", "b1"}, {"attachment_id", "a0"}}, "abc");
    // The three files complete their jobs when their blobs finish, with no separate call for the
    // job. What remains is m3's body, so missing and failed are both 1.
    s = Stats(page);
    EXPECT_EQ(s["missing"], 1);
    EXPECT_EQ(s["failed"], 1);
    // The read starts at byte 1 of a 3-byte blob and asks for 5, so it is cut to the two bytes
    // "bc" instead of being refused.
    const TReply read = page.Profile("readBlob", {{"account", "acc1"}, {"sha256", Sha256Hex("abc")}, {"offset", 1}, {"length", 5}});
    EXPECT_EQ(read.Result()["data"], "YmM=");
    // Two bodies and three files were stored; the same file finished again counts once.
    EXPECT_EQ(Maint("DIAGNOSTICS").Result()["report"]["items60"], 5);
    StoreBlob(page, {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "a0"}}, "abc");
    EXPECT_EQ(Maint("DIAGNOSTICS").Result()["report"]["items60"], 5);
    EXPECT_EQ(Stats(page)["missing"], 1);

    // A local change, replayed: claim, resolve.
    ASSERT_TRUE(page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "op-1"}, {"message_id", "m1"},
                                      {"base_revision", "r1"}, {"kind", "set_read"}, {"value", true}}}}).Ok());
    EXPECT_EQ(Stats(page)["pendingCount"], 1);
    // claim hands out the next queued operation and leaves it in the queue until resolve.
    // attempted is false because this operation has not been claimed before.
    const TReply claimed = page.Lease("claim", {{"account", "acc1"}});
    ASSERT_TRUE(claimed.Ok());
    EXPECT_EQ(claimed.Result()["operation"]["op_id"], "op-1");
    EXPECT_EQ(claimed.Result()["operation"]["kind"], "set_read");
    EXPECT_EQ(claimed.Result()["attempted"], false);
    EXPECT_EQ(claimed.Result()["waiting"], false);
    // The result carries the server's copy of the message after the change, with the new revision
    // r2 that the result also names.
    TJson serverMessage = Message("m1");
    serverMessage["read"] = true;
    serverMessage["revision"] = "r2";
    // The claimed operation is sent back together with the result, and both must name the same
    // op_id. The state applied is final, so the pending count drops to 0 and the next claim
    // answers null.
    ASSERT_TRUE(page.Lease("resolve", {{"account", "acc1"}, {"operation", claimed.Result()["operation"]},
                                       {"result", {{"op_id", "op-1"}, {"ok", true}, {"state", "applied"}, {"revision", "r2"},
                                                   {"message", serverMessage}}}}).Ok());
    EXPECT_EQ(Stats(page)["pendingCount"], 0);
    EXPECT_TRUE(page.Lease("claim", {{"account", "acc1"}}).Result().is_null());

    // The cycle completes.
    ASSERT_TRUE(page.Lease("complete", {{"at", "2026-12-20T06:00:00.000Z"}}).Ok());
    // The whole reply is kept here, not just its result, because the head line is checked as well
    // as the body.
    const TReply last = page.Profile("stats");
    EXPECT_EQ(last.Result()["ready"], true);
    EXPECT_EQ(last.Result()["lastSyncAt"], "2026-12-20T06:00:00.000Z");
    EXPECT_GT(last.Result()["usedBytes"].get<std::int64_t>(), 0);
    // The last number of the head repeats estimateMinutes, so the expected text is built from the
    // same reply and does not depend on how the estimate is computed.
    EXPECT_EQ(last.Head, "SYNC_META/1/1/1/" + std::to_string(last.Result()["estimateMinutes"].get<int>()));

    // A delta page: m2 removed, m1 has a new body revision.
    ASSERT_TRUE(PageCall(page, "c2", Batch("c3", {Message("m1", "b2", 0)}, {"m2"}, false, false)).Ok());
    s = Stats(page);
    EXPECT_EQ(s["missing"], 2);  // m1's new body + m3's unavailable body
    // Row 0 is not a mailbox, so acc1 is row 1. Of three messages m2 was removed, which leaves m1
    // and m3.
    EXPECT_EQ(Maint("INFO").Result()["rows"][1]["messages"], 2);
}

// Readiness is followed through four states: a completed cycle, an open rebuild, a finished
// rebuild, and a newly selected mailbox that has never been listed.
TEST_F(Sync, ReadyNeedsACompletedCycleAndEverySynchronisedMailboxListed) {
    TPage page = Syncing();
    TJson args = EnrollArgs();
    args["settings"]["scopes"].push_back({{"account", "acc2"}, {"folders", TJson::array()}});  // not synchronised
    // acc2 is known as an account while its scope has no folders. It never gets a page in this
    // test, so ready can become true below only if such a mailbox is not waited for.
    args["accounts"].push_back({{"id", "acc2"}, {"folders", {{{"id", "inbox"}}}}});
    ASSERT_TRUE(page.Profile("configure", {{"settings", args["settings"]}, {"accounts", args["accounts"]}}).Ok());
    ASSERT_TRUE(page.Lease("reconcile", {{"accounts", args["accounts"]}}).Ok());
    // This page announces more to come, and yet the copy is expected to be ready after complete.
    // An open first listing is thus treated differently from an open rebuild, which makes ready
    // false further down.
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1")}, TJson::array(), true, true)).Ok());
    ASSERT_TRUE(page.Lease("complete", {{"at", "2026-12-20T06:00:00Z"}}).Ok());
    EXPECT_EQ(Stats(page)["ready"], true);
    // The first 14 characters cover the name and two numbers and leave out the rest, which this
    // test does not fix. The first number is not the ready flag: it is 0 here while ready is true.
    EXPECT_EQ(page.Profile("stats").Head.substr(0, 14), "SYNC_META/0/1/");  // one mailbox selected
    // A rebuild makes the copy not ready until its listing is complete again.
    ASSERT_TRUE(PageCall(page, nullptr, Batch("r1", {Message("m1")}, TJson::array(), true, true), true).Ok());
    EXPECT_EQ(Stats(page)["ready"], false);
    // The closing page lists nothing new but has has_more false, and that ends the rebuild. ready
    // returns without a second complete call, so the earlier completion still counts.
    ASSERT_TRUE(PageCall(page, "r1", Batch("r2", TJson::array(), TJson::array(), true, false)).Ok());
    EXPECT_EQ(Stats(page)["ready"], true);
    // A mailbox newly selected in the settings is not ready before its first listing.
    args["settings"]["scopes"][1]["folders"] = {"inbox"};
    ASSERT_TRUE(page.Profile("configure", {{"settings", args["settings"]}, {"accounts", args["accounts"]}}).Ok());
    EXPECT_EQ(Stats(page)["ready"], false);
    EXPECT_EQ(page.Profile("stats").Head.substr(0, 14), "SYNC_META/0/2/");
}

// The limit is set relative to what the store already uses, so the test does not depend on the
// size of an empty database.
TEST_F(Sync, TheSizeLimitStopsDownloadsWithQuota) {
    TPage page = Syncing();
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1"), Message("m2")})).Ok());
    const std::int64_t used = Stats(page)["usedBytes"];
    TJson args = EnrollArgs();
    args["settings"]["maxBytes"] = used + 100000;  // room for small writes and the WAL
    ASSERT_TRUE(page.Profile("configure", {{"settings", args["settings"]}, {"accounts", args["accounts"]}}).Ok());
    EXPECT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "m1"}, {"body_revision", "b1"}}}, {"text", "small"}}).Ok());
    // 300000 characters cannot fit in the 100000 bytes of room, while the short body before it
    // did. The refusal is for this write and leaves m2's job queued.
    EXPECT_EQ(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "m2"}, {"body_revision", "b1"}}},
                                  {"text", std::string(300000, 'x')}}).Code(), "quota");
    // A blob is refused from its declared length, before a byte of it has been sent.
    EXPECT_EQ(page.Lease("beginBlob", {{"ref", {{"account", "acc1"}, {"local_id", "w"}}}, {"bytes", 1000000},
                                       {"sha256", Sha256Hex("x")}}).Code(), "quota");
    // Two messages made 4 jobs and only m1's body was stored, so 3 remain. A quota refusal neither
    // completes a job nor drops it.
    EXPECT_EQ(Stats(page)["missing"], 3);  // m2's body and both files are still to come
}

// Each refusal is followed by a look at the cursor or the statistics, because an error code alone
// would not show that a page had been half applied.
TEST_F(Sync, PagesAreIdempotentAndRefuseForeignOrBackwardInput) {
    TPage page = Syncing();
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1"), Message("m1"), Message("m2")}, {"never-seen"})).Ok());
    // m1 came twice in one page and is stored once, and removing an id that was never stored is
    // accepted without effect.
    EXPECT_EQ(Maint("INFO").Result()["rows"][1]["messages"], 2);
    const TJson before = Stats(page);
    // The same page again changes nothing.
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1"), Message("m2")})).Ok());
    // The repeated page still says previous is null although the stored cursor is already c1. It
    // passes because it leads to that same cursor, while a stale previous leading to a new cursor
    // is a conflict in the cases below. A client that lost the answer can therefore send its page
    // again.
    EXPECT_EQ(Stats(page), before);
    // Every case is sent through PageCall for acc1 while the stored cursor is c1, so a case with
    // previous c1 is refused for its batch and not for its cursor.
    struct TCase {
        const char* Name;
        TJson Previous;
        TJson Batch;
        std::string Code;
    } cases[] = {
        {"another account", "c1", {{"account_id", "acc2"}, {"next_cursor", "c9"}, {"upserts", TJson::array()}, {"removed", TJson::array()}}, "invalid_argument"},
        {"backwards cursor", "c0", Sync::Batch("c9", TJson::array(), TJson::array(), false), "conflict"},
        {"no next cursor", "c1", {{"account_id", "acc1"}, {"upserts", TJson::array()}}, "invalid_argument"},
        {"upsert without id", "c1", Sync::Batch("c9", {{{"subject", "x"}}}), "invalid_argument"},
    };
    for (const TCase& c : cases) {
        const TReply reply = PageCall(page, c.Previous, c.Batch);
        EXPECT_EQ(reply.Code(), c.Code) << c.Name;
    }
    // The refused batches offered c9 as the next cursor, or none. The position must still be c1,
    // and the statistics must equal the copy taken before them.
    EXPECT_EQ(page.Profile("position", {{"account", "acc1"}}).Result()["cursor"], "c1");
    EXPECT_EQ(Stats(page), before);
    // An account outside the scopes.
    EXPECT_EQ(page.Lease("page", {{"account", "acc2"}, {"previous", nullptr}, {"batch", {{"account_id", "acc2"}, {"next_cursor", "x"}}}}).Code(),
              "unknown_account");
    // A job finished twice changes nothing the second time.
    const TJson job = {{"message_id", "m1"}, {"body_revision", "b1"}};
    ASSERT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", job}, {"text", "first"}, {"html", ""}}).Ok());
    // The repeated body is answered as success, not as an error, so a caller may resend after
    // losing the reply. A body for a revision the message does not have is refused as missing.
    ASSERT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", job}, {"text", "second"}, {"html", ""}}).Ok());
    EXPECT_EQ(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "m1"}, {"body_revision", "old"}}}, {"text", "x"}}).Code(), "missing");
    // m2's body moved on to b2: a late "missing" about b1 leaves the new job queued.
    ASSERT_TRUE(PageCall(page, "c1", Batch("c2", {Message("m2", "b2", 0)}, TJson::array(), false)).Ok());
    // Taken after the page that moved m2 to b2, because that page itself changes the counts. The
    // comparison then isolates the effect of the late report.
    const TJson queued = Stats(page);
    // The outdated report is accepted but has no effect. If it were matched by message alone, the
    // fresh b2 job would be marked as failed.
    ASSERT_TRUE(page.Lease("missing", {{"account", "acc1"}, {"job", {{"message_id", "m2"}, {"body_revision", "b1"}}},
                                       {"code", "content_changed"}, {"http", 409}}).Ok());
    EXPECT_EQ(Stats(page)["failed"], queued["failed"]);
    EXPECT_EQ(Stats(page)["missing"], queued["missing"]);
}

TEST_F(Sync, ResetRebuildsWithoutLosingMessagesStillOnTheServer) {
    // Files are off, so each message stands for exactly one job and the final count speaks of
    // bodies only.
    TPage page = Syncing(false);
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1"), Message("m2"), Message("m3")})).Ok());
    ASSERT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "m1"}, {"body_revision", "b1"}}}, {"text", "kept"}}).Ok());
    // The cursor expired: the rebuild lists m1 and m3 again over two pages; m2 is gone.
    ASSERT_TRUE(PageCall(page, nullptr, Batch("r1", {Message("m1")}, {}, true, true), true).Ok());
    EXPECT_EQ(page.Profile("position", {{"account", "acc1"}}).Result()["rebuilding"], true);
    EXPECT_EQ(Maint("INFO").Result()["rows"][1]["messages"], 3);  // nothing lost while rebuilding
    // The second page of a rebuild goes without reset, since a reset would start it over. Its
    // has_more is false, so the rebuild closes and m2, which neither page listed, is dropped: 3
    // messages become 2.
    ASSERT_TRUE(PageCall(page, "r1", Batch("r2", {Message("m3")}, {}, true, false)).Ok());
    EXPECT_EQ(page.Profile("position", {{"account", "acc1"}}).Result(), (TJson{{"cursor", "r2"}, {"rebuilding", false}}));
    EXPECT_EQ(Maint("INFO").Result()["rows"][1]["messages"], 2);
    // m1's body survived the rebuild (same body revision): only m3's body is still missing.
    EXPECT_EQ(Stats(page)["missing"], 1);
}

TEST_F(Sync, FilesAreHandedOutWhenTheSettingsSayOrWhenWanted) {
    TPage page = Syncing(false);
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1", "b1", 2), Message("m2", "b1", 1)})).Ok());
    // Gives the queue in the order the store hands it out, as "m2/a0" for a file and "m1/body" for
    // a body. The order is part of what the comparisons check.
    const auto kinds = [&](bool priorityOnly) {
        std::vector<std::string> out;
        const TReply jobs = page.Profile("downloads", {{"account", "acc1"}, {"limit", 50}, {"priorityOnly", priorityOnly}});
        for (const TJson& job : jobs.Result())
            out.push_back(job["message_id"].get<std::string>() + "/" + job.value("attachment_id", "body"));
        return out;
    };
    EXPECT_EQ(kinds(false), (std::vector<std::string>{"m1/body", "m2/body"}));
    // With files off the three attachments are not counted as missing, so the count agrees with
    // what downloads would hand out.
    EXPECT_EQ(Stats(page)["missing"], 2);
    // The user opens m2's file: it is queued first.
    ASSERT_TRUE(page.Profile("want", {{"account", "acc1"}, {"message_id", "m2"}, {"body_revision", "b1"}, {"attachment_id", "a0"}}).Ok());
    EXPECT_EQ(kinds(true), (std::vector<std::string>{"m2/a0"}));
    // The wanted file goes ahead of both bodies and is handed out although files are switched off
    // in the settings.
    EXPECT_EQ(kinds(false), (std::vector<std::string>{"m2/a0", "m1/body", "m2/body"}));
    // A request for a revision that is no longer current is refused, so the caller learns that its
    // view of the message is stale.
    EXPECT_EQ(page.Profile("want", {{"account", "acc1"}, {"message_id", "m2"}, {"body_revision", "old"}}).Code(), "conflict");
    // Files switched on: every stored message's files are queued.
    TJson args = EnrollArgs("u1", true);
    ASSERT_TRUE(page.Profile("configure", {{"settings", args["settings"]}, {"accounts", args["accounts"]}}).Ok());
    // Two bodies and three files, m1 having two and m2 one. No new page was sent: the jobs come
    // from the attachments already stored with the messages.
    EXPECT_EQ(kinds(false).size(), 5u);
    EXPECT_EQ(Stats(page)["missing"], 5);
    // The third number stays 1 with five jobs missing, so it is not the number of jobs.
    EXPECT_EQ(page.Profile("stats").Head.substr(0, 16), "SYNC_META/0/1/1/");
}

TEST_F(Sync, BlobsAreVisibleOnlyWithTheirDigestAndInOrder) {
    TPage page = Syncing();
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1")})).Ok());
    // A local_id reference ties a blob to local work instead of a message's attachment, so no
    // download job is involved.
    const TJson ref = {{"account", "acc1"}, {"local_id", "work-1"}};
    std::string big(250000, '\0');
    // The factor 31 is odd, so the pattern runs through all 256 byte values before it repeats.
    // That puts zero bytes and bytes above 127 through the encoding.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    const std::string digest = Sha256Hex(big);
    // These calls go through Profile, while StoreBlob uses Lease for the same methods. The length
    // and digest are declared up front and checked against what arrives.
    const TReply begin = page.Profile("beginBlob", {{"ref", ref}, {"bytes", big.size()}, {"sha256", digest}});
    ASSERT_TRUE(begin.Ok());
    const TJson transfer = begin.Result()["transfer"];
    const std::string part = Base64(big.substr(0, 98304));
    // Nothing has arrived yet, so the only offset accepted is 0. The three refusals here must not
    // move it, which the successful append at 0 afterwards proves.
    EXPECT_EQ(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 5}, {"data", part}}).Code(), "invalid_offset");
    EXPECT_EQ(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 0}, {"data", Base64(std::string(98305, 'x'))}}).Code(), "too_large");
    EXPECT_EQ(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 0}, {"data", "!!notbase64"}}).Code(), "invalid_argument");
    ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 0}, {"data", part}}).Ok());
    // Finishing early is refused but keeps the transfer open, as the later parts still go into it.
    EXPECT_EQ(page.Profile("finishBlob", {{"transfer", transfer}}).Code(), "incomplete");
    // Another document cannot write into this transfer.
    TPage other = Unlocked();
    // The offset and data are the right ones for the next part, so the refusal comes from the
    // document alone. The answer is missing, as for a transfer that does not exist.
    EXPECT_EQ(other.Profile("appendBlob", {{"transfer", transfer}, {"offset", 98304}, {"data", part}}).Code(), "missing");
    // The first part is sent again as the second. This works because the pattern repeats every 256
    // bytes and 98304 is 384 times 256, so both parts are identical. Changing the pattern or the
    // part size would break the digest at the finish.
    ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 98304}, {"data", part}}).Ok());
    const std::string tail = big.substr(196608);
    // The tail is 250000 - 196608 = 53392 bytes, and 5 more stay well under the part limit. What
    // refuses them is the declared total, and the transfer still accepts the correct tail
    // afterwards.
    EXPECT_EQ(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 196608}, {"data", Base64(tail + "extra")}}).Code(), "too_large");
    ASSERT_TRUE(page.Profile("appendBlob", {{"transfer", transfer}, {"offset", 196608}, {"data", Base64(tail)}}).Ok());
    ASSERT_EQ(page.Profile("finishBlob", {{"transfer", transfer}}).Result()["sha256"], digest);
    // Three rounds: two full parts and a last one of 53392 bytes. substr and readBlob both cut the
    // last request at the end of the data.
    for (std::size_t at = 0; at < big.size(); at += 98304) {
        const TReply r = page.Profile("readBlob", {{"account", "acc1"}, {"sha256", digest}, {"offset", at}, {"length", 98304}});
        ASSERT_TRUE(r.Ok());
        EXPECT_EQ(r.Result()["data"], Base64(big.substr(at, 98304)));
    }
    // A wrong digest: the blob never becomes readable.
    const std::string other64 = Base64("other bytes");
    // The declared length of 11 matches "other bytes" exactly, so the finish can fail on the
    // digest alone.
    const TReply wrong = page.Profile("beginBlob", {{"ref", ref}, {"bytes", 11}, {"sha256", Sha256Hex("different")}});
    page.Profile("appendBlob", {{"transfer", wrong.Result()["transfer"]}, {"offset", 0}, {"data", other64}});
    EXPECT_EQ(page.Profile("finishBlob", {{"transfer", wrong.Result()["transfer"]}}).Code(), "corrupt_file");
    // Looked up under both digests, the one the bytes really have and the one that was declared,
    // since the failed blob could have been filed under either.
    EXPECT_EQ(page.Profile("readBlob", {{"account", "acc1"}, {"sha256", Sha256Hex("other bytes")}, {"offset", 0}}).Code(), "missing");
    EXPECT_EQ(page.Profile("readBlob", {{"account", "acc1"}, {"sha256", Sha256Hex("different")}, {"offset", 0}}).Code(), "missing");
    // A blob for a body revision that is no longer current.
    EXPECT_EQ(page.Lease("beginBlob", {{"ref", {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "old"}, {"attachment_id", "a0"}}},
                                       {"bytes", 1}, {"sha256", Sha256Hex("x")}}).Code(), "conflict");
}

// A file of one part goes in one call (the part rides with beginBlob, which then answers as
// finishBlob), a longer one in two (the first part with the start, the last with the finish).
// What the separate calls check still holds, and no failed call leaves its transfer open.
TEST_F(Sync, APartRidesWithTheStartOrTheFinish) {
    TPage page = Syncing();
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1"), Message("m2")})).Ok());
    const auto fileRef = [](const std::string& message) {
        return TJson{{"account", "acc1"}, {"message_id", message}, {"body_revision", "b1"}, {"attachment_id", "a0"}};
    };
    // Lists the messages whose file is still to be downloaded. Bodies are skipped because this
    // test never delivers them and they stay queued throughout.
    const auto fileJobs = [&] {
        std::vector<std::string> out;
        const TReply jobs = page.Profile("downloads", {{"account", "acc1"}, {"limit", 50}});
        for (const TJson& job : jobs.Result())
            if (job.contains("attachment_id")) out.push_back(job["message_id"].get<std::string>());
        return out;
    };
    // Reads from the given offset without a length and returns the data still in base64, ready to
    // compare with the encoded original.
    const auto readBack = [&](const std::string& digest, std::size_t at) {
        const TReply part = page.Profile("readBlob", {{"account", "acc1"}, {"sha256", digest}, {"offset", at}});
        return part.Result().value("data", "");
    };
    ASSERT_EQ(fileJobs(), (std::vector<std::string>{"m1", "m2"}));

    // One part: one call finishes the file and its download job.
    const std::string small = "one part only";
    const TReply once = page.Lease("beginBlob", {{"ref", fileRef("m1")}, {"bytes", small.size()}, {"sha256", Sha256Hex(small)},
                                                 {"data", Base64(small)}, {"finish", true}});
    ASSERT_TRUE(once.Ok()) << once.Body.dump();
    // The comparison covers the whole object, so an answer that also carried a transfer would
    // fail. One call both stores the file and settles m1's job.
    EXPECT_EQ(once.Result(), (TJson{{"sha256", Sha256Hex(small)}}));
    EXPECT_EQ(readBack(Sha256Hex(small), 0), Base64(small));
    EXPECT_EQ(fileJobs(), (std::vector<std::string>{"m2"}));

    // Two parts: the start carries the first and answers the transfer, the last carries the finish.
    std::string big(150000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 5);
    const std::string digest = Sha256Hex(big);
    // Without finish the call only opens the transfer, although it carries data. The next offset
    // is then 98304 and not 0.
    const TReply begun = page.Lease("beginBlob", {{"ref", fileRef("m2")}, {"bytes", big.size()}, {"sha256", digest},
                                                  {"data", Base64(big.substr(0, 98304))}});
    ASSERT_TRUE(begun.Ok()) << begun.Body.dump();
    const TJson transfer = begun.Result()["transfer"];
    ASSERT_TRUE(transfer.is_string());
    // The data is the correct last part, but at offset 0, which has already been received. The
    // finish flag has no effect on a refused part, and the transfer stays usable for the next
    // call.
    EXPECT_EQ(page.Lease("appendBlob", {{"transfer", transfer}, {"offset", 0}, {"data", Base64(big.substr(98304))}, {"finish", true}}).Code(),
              "invalid_offset");
    const TReply last = page.Lease("appendBlob", {{"transfer", transfer}, {"offset", 98304}, {"data", Base64(big.substr(98304))},
                                                  {"finish", true}});
    ASSERT_TRUE(last.Ok()) << last.Body.dump();
    EXPECT_EQ(last.Result(), (TJson{{"sha256", digest}}));
    EXPECT_EQ(readBack(digest, 98304), Base64(big.substr(98304)));
    EXPECT_TRUE(fileJobs().empty());
    // The finish has closed the transfer, so even an empty part at the correct end offset finds
    // nothing to join.
    EXPECT_EQ(page.Lease("appendBlob", {{"transfer", transfer}, {"offset", big.size()}, {"data", ""}}).Code(), "missing");

    // Refused one-call files: each fails as the separate calls would, and nothing appears.
    const TJson local = {{"account", "acc1"}, {"local_id", "work-1"}};
    struct TCase {
        const char* Name;
        TJson Args;
        const char* Code;
    };
    // Each case breaks one rule and keeps the others, so its code points to one check. The part
    // over the limit declares its true length of 98305 and its true digest, and the corrupt one
    // has the right length. A finish of 1 is refused, not read as true.
    const TCase cases[] = {
        {"finish without a part", {{"ref", local}, {"bytes", 3}, {"sha256", Sha256Hex("abc")}, {"finish", true}}, "invalid_argument"},
        {"a part short of the length", {{"ref", local}, {"bytes", 4}, {"sha256", Sha256Hex("abcd")}, {"data", Base64("abc")}, {"finish", true}}, "incomplete"},
        {"a part past the length", {{"ref", local}, {"bytes", 2}, {"sha256", Sha256Hex("ab")}, {"data", Base64("abc")}, {"finish", true}}, "too_large"},
        {"a part over the part limit", {{"ref", local}, {"bytes", 98305}, {"sha256", Sha256Hex(std::string(98305, 'x'))},
                                        {"data", Base64(std::string(98305, 'x'))}, {"finish", true}}, "too_large"},
        {"bytes that are not their digest", {{"ref", local}, {"bytes", 3}, {"sha256", Sha256Hex("xyz")}, {"data", Base64("abc")}, {"finish", true}}, "corrupt_file"},
        {"a part that is not base64", {{"ref", local}, {"bytes", 3}, {"sha256", Sha256Hex("abc")}, {"data", "!!!!"}}, "invalid_argument"},
        {"a finish that is not a flag", {{"ref", local}, {"bytes", 3}, {"sha256", Sha256Hex("abc")}, {"data", Base64("abc")}, {"finish", 1}}, "invalid_argument"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(page.Profile("beginBlob", c.Args).Code(), c.Code) << c.Name;
        // The declared digest is looked up after each refusal. None of these digests belongs to a
        // file stored earlier in the test, so a hit would mean the refused bytes had been kept.
        EXPECT_EQ(page.Profile("readBlob", {{"account", "acc1"}, {"sha256", c.Args["sha256"]}, {"offset", 0}}).Code(), "missing") << c.Name;
    }
    // None of them holds a place: more failures than a document may have open transfers, and
    // a new transfer still starts.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(page.Profile("beginBlob", cases[1].Args).Code(), "incomplete") << i;
    // A file of zero bytes is valid, and its empty data field counts as a part. The first case
    // above is refused because it has no data field at all.
    const TReply still = page.Profile("beginBlob", {{"ref", local}, {"bytes", 0}, {"sha256", Sha256Hex("")}, {"data", ""}, {"finish", true}});
    ASSERT_TRUE(still.Ok()) << still.Body.dump();
    EXPECT_EQ(still.Result()["sha256"], Sha256Hex(""));
}

TEST_F(Sync, AClaimedOperationSurvivesACrashWithTheSamePayload) {
    TPage page = Syncing();
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"write", true}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("m1")})).Ok());
    const std::string file = "attached bytes";
    // The draft below names its file by digest and not by content, so the bytes are stored first,
    // under the same local_id as the draft.
    StoreBlob(page, {{"account", "acc1"}, {"local_id", "work-7"}}, file);
    const TJson draft = {{"account_id", "acc1"}, {"local_id", "work-7"}, {"to", "bob@example.test"}, {"subject", "Report"},
                         {"text", "See attached"}, {"files", {{{"name", "a.txt"}, {"sha256", Sha256Hex(file)}, {"bytes", file.size()}}}}};
    // Saving with an op_id and a send_id queues a send operation next to the draft. It is queued
    // before the flag, so claim hands it out first.
    ASSERT_TRUE(page.Profile("save", {{"draft", draft}, {"work_id", "work-7"}, {"op_id", "op-send"}, {"send_id", "send-1"}}).Ok());
    ASSERT_TRUE(page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "op-flag"}, {"message_id", "m1"},
                                      {"base_revision", "r1"}, {"kind", "set_starred"}, {"value", true}}}}).Ok());
    const TReply first = page.Lease("claim", {{"account", "acc1"}});
    ASSERT_TRUE(first.Ok());
    EXPECT_EQ(first.Result()["operation"]["op_id"], "op-send");
    EXPECT_EQ(first.Result()["operation"]["kind"], "send");
    // The claimed operation describes its file by digest and length, enough to fetch the bytes
    // with readBlob.
    EXPECT_EQ(first.Result()["operation"]["files"][0]["sha256"], Sha256Hex(file));
    EXPECT_EQ(first.Result()["operation"]["files"][0]["bytes"], file.size());
    EXPECT_EQ(first.Result()["attempted"], false);

    // The store dies between claim and resolve.
    Store().Kill();
    Restart();
    TPage again = Unlocked();
    // The new page needs a lease of its own before it can claim.
    again.LeaseToken = again.Profile("acquire").Result()["lease"];
    const TReply second = again.Lease("claim", {{"account", "acc1"}});
    ASSERT_TRUE(second.Ok());
    // The operation must be equal as a whole, including its op_id, so that a repeated attempt can
    // be recognised as the same one. attempted is now true, which shows that the first claim was
    // recorded before the store died.
    EXPECT_EQ(second.Result()["operation"], first.Result()["operation"]);
    EXPECT_EQ(second.Result()["attempted"], true);

    // Resolving something that is not claimed is refused; the claimed one goes through.
    EXPECT_EQ(again.Lease("resolve", {{"account", "acc1"}, {"operation", {{"op_id", "op-flag"}}},
                                      {"result", {{"op_id", "op-flag"}, {"ok", true}, {"state", "applied"}}}}).Code(), "not_claimed");
    // The operation is the claimed one, but the result speaks of another op_id. The refusal leaves
    // the claim in place, since the next resolve succeeds.
    EXPECT_EQ(again.Lease("resolve", {{"account", "acc1"}, {"operation", second.Result()["operation"]},
                                      {"result", {{"op_id", "other"}, {"ok", true}, {"state", "queued"}}}}).Code(), "invalid_argument");
    ASSERT_TRUE(again.Lease("resolve", {{"account", "acc1"}, {"operation", second.Result()["operation"]},
                                        {"result", {{"op_id", "op-send"}, {"ok", true}, {"state", "queued"}}}}).Ok());
    // The send waits for its final state; the flag comes next meanwhile.
    const TReply next = again.Lease("claim", {{"account", "acc1"}});
    // A send resolved as queued no longer blocks the queue, so the flag can be claimed. Both
    // operations still count as pending: one awaits its final state and the other has just been
    // claimed.
    EXPECT_EQ(next.Result()["operation"]["op_id"], "op-flag");
    EXPECT_EQ(Stats(again)["pendingCount"], 2);
}

// A round consists of drafts, which announces ids and revisions and answers those whose content is
// needed, then draft for the content, then finishDrafts. Drafts not announced in the round are
// forgotten at its end.
TEST_F(Sync, DraftsFollowTheServerCollection) {
    TPage page = Syncing();
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}}}});
    const TReply firstPage = page.Lease("drafts", {{"account", "acc1"}, {"reset", true},
                                                   {"items", {{{"draft_id", "d1"}, {"revision", "1"}}, {{"draft_id", "d2"}, {"revision", "1"}}}}});
    ASSERT_TRUE(firstPage.Ok());
    // Neither draft is stored yet, so both are asked for. Content for an id that was not announced
    // is refused as missing.
    EXPECT_EQ(firstPage.Result().size(), 2u);
    ASSERT_TRUE(page.Lease("draft", {{"account", "acc1"}, {"draft", {{"draft_id", "d1"}, {"revision", "1"}, {"text", "x"}}}}).Ok());
    EXPECT_EQ(page.Lease("draft", {{"account", "acc1"}, {"draft", {{"draft_id", "zz"}, {"revision", "1"}}}}).Code(), "missing");
    ASSERT_TRUE(page.Lease("finishDrafts", {{"account", "acc1"}}).Ok());
    // Next round: d1 unchanged, d2 gone, d3 new.
    const TReply secondRound = page.Lease("drafts", {{"account", "acc1"}, {"reset", true},
                                                     {"items", {{{"draft_id", "d1"}, {"revision", "1"}}, {{"draft_id", "d3"}, {"revision", "4"}}}}});
    // d1 is stored with revision 1 and is announced with the same one, so it is not asked for
    // again. Only d3 comes back.
    EXPECT_EQ(secondRound.Result(), (TJson{{{"draft_id", "d3"}, {"revision", "4"}}}));
    ASSERT_TRUE(page.Lease("finishDrafts", {{"account", "acc1"}}).Ok());
    // d2 was announced in the first round and not in the second, so after finishDrafts it is as
    // unknown as an id never seen.
    EXPECT_EQ(page.Lease("draft", {{"account", "acc1"}, {"draft", {{"draft_id", "d2"}, {"revision", "1"}}}}).Code(), "missing");
}

TEST_F(Sync, ReconcileAndRevokeDropMailboxes) {
    TPage page = Syncing();
    TJson args = EnrollArgs();
    args["settings"]["scopes"].push_back({{"account", "acc2"}, {"folders", {"inbox"}}});
    args["accounts"].push_back({{"id", "acc2"}, {"folders", {{{"id", "inbox"}}}}});
    ASSERT_TRUE(page.Profile("configure", args).Ok());
    const TJson both = {{{"id", "acc1"}, {"folders", {{{"id", "inbox"}}}}}, {{"id", "acc2"}, {"folders", {{{"id", "inbox"}}}}}};
    EXPECT_EQ(page.Lease("reconcile", {{"accounts", both}}).Result()["scopes"].size(), 2u);
    // One row for each mailbox plus one that is not a mailbox, so two mailboxes give 3 rows. The
    // later counts of 2 and 1 follow the same sum.
    EXPECT_EQ(Maint("INFO").Result()["rows"].size(), 3u);
    // The server no longer lists acc2.
    const TReply reconciled = page.Lease("reconcile", {{"accounts", {both[0]}}});
    // Leaving an account out of the list is enough to drop it: its id is reported as revoked and
    // its row disappears without a revoke call.
    EXPECT_EQ(reconciled.Result()["revoked"], (TJson{"acc2"}));
    EXPECT_EQ(reconciled.Result()["changed"], true);
    EXPECT_EQ(Maint("INFO").Result()["rows"].size(), 2u);
    // Automatic mode saves the selection and its revision.
    ASSERT_TRUE(page.Lease("reconcile", {{"accounts", {both[0]}}, {"scopes", {{{"account", "acc1"}, {"folders", {"inbox"}}}}},
                                         {"selection", {{"excluded", TJson::array()}, {"partial", TJson::array()}}},
                                         {"selectionRevision", "rev-7"}}).Ok());
    const TJson settings = page.Profile("settings").Result();
    EXPECT_EQ(settings["selectionRevision"], "rev-7");
    EXPECT_TRUE(settings["selection"].is_object());
    // revoke removes the last mailbox from the stored rows and from the scopes in the settings, so
    // a later sync has nothing selected.
    ASSERT_TRUE(page.Lease("revoke", {{"account", "acc1"}}).Ok());
    EXPECT_EQ(Maint("INFO").Result()["rows"].size(), 1u);
    EXPECT_TRUE(page.Profile("settings").Result()["scopes"].empty());
}

// Identifying text is planted in the label, message ids, subjects, senders and observation
// packets, and the finished report is then searched for each piece.
TEST_F(Sync, TheDiagnosticsReportIsAnonymous) {
    TPage page = Syncing();
    page.Lease("reconcile", {{"accounts", {{{"id", "acc1"}, {"label", "owner@example.test"}, {"folders", {{{"id", "inbox"}}}}}}}});
    ASSERT_TRUE(PageCall(page, nullptr, Batch("c1", {Message("msg-SECRETID-1"), Message("msg-SECRETID-2")})).Ok());
    page.Lease("missing", {{"account", "acc1"}, {"job", {{"message_id", "msg-SECRETID-1"}, {"body_revision", "b1"}}},
                           {"code", "message_missing"}, {"http", 404}});
    page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "msg-SECRETID-2"}, {"body_revision", "b1"}}}, {"text", "t"}});
    page.Profile("diagnostic", {{"step", "body"}, {"code", "content_changed"}, {"http", 409}, {"account", "acc1"}});
    // MEASURE packets end up under requests and TRACE packets under events, so the two lists are
    // counted separately below.
    page.Send("MEASURE", R"({"step":"sync","http":200,"code":"success","ms":42,"account":"acc1"})");
    page.Send("TRACE", R"({"code":"http_error","step":"content","http":500})");
    // Words of observation packets that are free text are recorded as "unknown".
    page.Send("MEASURE", R"({"step":"sync","http":200,"code":"alice.hidden@example.test","ms":7})");
    page.Send("TRACE", R"({"code":"http_error","step":"Secret subject of msg-SECRETID-1","http":500})");
    // This call adds no event. The three expected below are the first diagnostic and the two TRACE
    // packets, and the newest has the step unknown, not body.
    page.Profile("diagnostic", {{"step", "body"}, {"code", ""}, {"http", 0}});
    const TReply report = Maint("DIAGNOSTICS");
    ASSERT_TRUE(report.Ok()) << report.Body.dump();
    const TJson& r = report.Result();
    EXPECT_EQ(r["labels"], (TJson{"Schránka 1"}));  // an address is never used as a name
    const TJson& rep = r["report"];
    EXPECT_EQ(rep["remaining"], 3);  // two files and one unavailable body
    EXPECT_EQ(rep["failed"], 1);
    ASSERT_EQ(rep["mailboxes"].size(), 1u);
    // Mailboxes appear under a number counted from 1, and requests refer to the same number, so
    // entries can be matched without the account id.
    EXPECT_EQ(rep["mailboxes"][0]["box"], 1);
    EXPECT_EQ(rep["mailboxes"][0]["reasons"], (TJson{{{"code", "message_missing"}, {"count", 1}, {"bodies", 1}, {"files", 0}}}));
    EXPECT_EQ(rep["mailboxes"][0]["lastKind"], "body");
    ASSERT_EQ(rep["requests"].size(), 2u);  // newest first
    // The newest request is the one whose code was an address, so the word was replaced while the
    // request itself stayed in the list.
    EXPECT_EQ(rep["requests"][0]["code"], "unknown");
    EXPECT_EQ(rep["requests"][1]["box"], 1);
    EXPECT_EQ(rep["requests"][1]["ms"], 42);
    ASSERT_EQ(rep["events"].size(), 3u);
    EXPECT_EQ(rep["events"][0]["step"], "unknown");
    // The search covers the report object as text, so a leak in any field is found, including
    // fields no expectation above names.
    const std::string text = rep.dump();
    for (const char* secret : {"SECRETID", "alice", "Hiddenname", "Secret subject", "owner@example.test", "acc1", "example.test"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    const TReply retry = Maint("RETRY");
    // RETRY puts the one failed body back in the queue, so failed falls to 0. The old reason is
    // not lost: it moves to prior, where the cause of the earlier failure can still be read.
    EXPECT_EQ(retry.Result()["retried"], 1);
    EXPECT_EQ(retry.Result()["report"]["failed"], 0);
    EXPECT_EQ(retry.Result()["report"]["mailboxes"][0]["prior"][0]["code"], "message_missing");
    EXPECT_EQ(retry.Result()["report"]["scheduled"], 1);
}

}  // namespace
}  // namespace lorivan::store::test
