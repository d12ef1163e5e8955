// The editor's work copies, local drafts, the send queue and flag conflicts, driven through
// the real LorivanStore over real pipes: what the lists and details show at each step of a
// draft's or flag's way to the server and back.
#include <gtest/gtest.h>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

class Work : public StoreTest {
protected:
    // An enrolled page holding the lease, with m1 (file a0 stored) and m2 (file not stored).
    TPage Ready() {
        TPage page = Enrolled();
        page.LeaseToken = page.Profile("acquire").Result().value("lease", "");
        EXPECT_TRUE(page.Lease("reconcile", {{"accounts", EnrollArgs()["accounts"]}}).Ok());
        const TJson batch{{"account_id", "acc1"}, {"next_cursor", "c1"}, {"has_more", false}, {"initial", true},
                          {"upserts", {Message("m1"), Message("m2")}}, {"removed", TJson::array()}};
        EXPECT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", nullptr}, {"batch", batch}}).Ok());
        StoreBlob(page, {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "a0"}},
                  kAttachment);
        return page;
    }
    static TJson Message(const std::string& id) {
        return {{"id", id}, {"account_id", "acc1"}, {"folder_id", "inbox"}, {"revision", "r1"},
                {"body_revision", "b1"}, {"subject", "Subject of " + id}, {"name", "Alice"},
                {"sender", "alice@example.test"}, {"date", "2026-01-02T03:04:05Z"}, {"read", false},
                {"starred", false},
                {"attachments", {{{"id", "a0"}, {"name", "report-" + id + ".pdf"}, {"bytes", 9}, {"inline", false}}}}};
    }
    // Stores bytes as a blob; message attachments come through the lease, editor files not.
    static std::string StoreBlob(TPage& page, const TJson& ref, const std::string& bytes) {
        const bool lease = ref.contains("message_id");
        const auto call = [&](const std::string& method, const TJson& args) {
            return lease ? page.Lease(method, args) : page.Profile(method, args);
        };
        const std::string digest = Sha256Hex(bytes);
        const TReply begin = call("beginBlob", {{"ref", ref}, {"bytes", bytes.size()}, {"sha256", digest}});
        EXPECT_TRUE(begin.Ok()) << begin.Body.dump();
        EXPECT_TRUE(call("appendBlob", {{"transfer", begin.Result()["transfer"]}, {"offset", 0}, {"data", Base64(bytes)}}).Ok());
        const TReply finished = call("finishBlob", {{"transfer", begin.Result()["transfer"]}});
        EXPECT_TRUE(finished.Ok()) << finished.Body.dump();
        return digest;
    }
    static std::string Base64(const std::string& bytes) {
        static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
            out += table[v >> 18];
            out += table[(v >> 12) & 63];
            out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
            out += i + 2 < bytes.size() ? table[v & 63] : '=';
        }
        return out;
    }
    static bool Readable(TPage& page, const std::string& sha) {
        return page.Profile("readBlob", {{"account", "acc1"}, {"sha256", sha}, {"offset", 0}}).Ok();
    }
    static TJson Snapshot(const std::string& localId, TJson extra = TJson::object()) {
        TJson draft{{"local_id", localId}, {"account_id", "acc1"}, {"sender", "owner@example.test"},
                    {"to", "bob@example.test"}, {"cc", ""}, {"bcc", ""}, {"subject", "Plan " + localId},
                    {"text", "Text of " + localId}, {"html", ""}, {"files", TJson::array()}, {"kind", "new"}};
        draft.update(extra);
        return draft;
    }
    static TJson Rows(TPage& page, const std::string& mode, TJson extra = TJson::object()) {
        TJson args{{"account", "acc1"}, {"mode", mode}, {"limit", 100}};
        args.update(extra);
        const TReply reply = page.Profile("deskPage", args);
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
        return reply.Ok() ? reply.Result()["rows"] : TJson::array();
    }
    static TJson Row(TPage& page, const std::string& mode, const std::string& id) {
        for (const TJson& row : Rows(page, mode))
            if (row["id"] == id) return row;
        return nullptr;
    }
    static TJson Detail(TPage& page, const std::string& id, const std::string& mode = "drafts") {
        const TReply reply = page.Profile("detail", {{"account", "acc1"}, {"id", id}, {"mode", mode}});
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
        return reply.Ok() ? reply.Result() : TJson();
    }
    static TJson Summary(TPage& page) { return page.Profile("deskTree").Result().at(0); }
    static TReply Save(TPage& page, const TJson& draft, const std::string& opId, const TJson& workId = nullptr,
                       const TJson& sendId = nullptr) {
        return page.Profile("save", {{"draft", draft}, {"work_id", workId}, {"allow_plain_text", false},
                                     {"op_id", opId}, {"send_id", sendId}});
    }
    static TJson Claim(TPage& page) { return page.Lease("claim", {{"account", "acc1"}}).Result(); }
    static TReply Resolve(TPage& page, const TJson& operation, TJson result) {
        result["op_id"] = operation["op_id"];
        return page.Lease("resolve", {{"account", "acc1"}, {"operation", operation}, {"result", result}});
    }

    const std::string kAttachment = "pdf bytes";
};

TEST_F(Work, WorkCopiesAreKeptListedReplacedAndDiscardedPerAccount) {
    TPage page = Ready();
    const std::string shared = StoreBlob(page, {{"account", "acc1"}, {"local_id", "w1"}}, "shared file");
    StoreBlob(page, {{"account", "acc1"}, {"local_id", "w2"}}, "shared file");
    const std::string own = StoreBlob(page, {{"account", "acc1"}, {"local_id", "w1"}}, "only in w1");
    TJson first = Snapshot("L1", {{"kind", "reply"}, {"files", {{{"name", "a.txt"}, {"bytes", 11}, {"sha256", shared}}}}});
    ASSERT_TRUE(page.Profile("work", {{"account", "acc1"}, {"work_id", "w1"}, {"draft", first}}).Ok());
    TJson second = Snapshot("L2");
    second.erase("kind");
    ASSERT_TRUE(page.Profile("work", {{"account", "acc1"}, {"work_id", "w2"}, {"draft", second}}).Ok());
    first["subject"] = "Changed";
    ASSERT_TRUE(page.Profile("work", {{"account", "acc1"}, {"work_id", "w1"}, {"draft", first}}).Ok());

    TJson list = page.Profile("workList", {{"account", "acc1"}}).Result();
    ASSERT_EQ(list.size(), 2u);
    std::map<std::string, TJson> byId;
    for (const TJson& copy : list) byId[copy["work_id"]] = copy;
    EXPECT_EQ(byId["w1"]["subject"], "Changed");  // replaced, not added
    EXPECT_EQ(byId["w1"]["kind"], "reply");
    EXPECT_EQ(byId["w1"]["account_id"], "acc1");
    EXPECT_EQ(byId["w1"]["files"][0]["sha256"], shared);
    EXPECT_EQ(byId["w2"]["kind"], "new");  // a snapshot without a kind is a new message

    // A copy of another account's message, and a copy too large to keep, are refused.
    EXPECT_EQ(page.Profile("work", {{"account", "acc1"}, {"work_id", "w3"}, {"draft", Snapshot("L3", {{"account_id", "acc2"}})}}).Code(),
              "invalid_argument");
    EXPECT_EQ(page.Profile("work", {{"account", "acc1"}, {"work_id", "w3"},
                                    {"draft", Snapshot("L3", {{"text", std::string(17 * 1024 * 1024, 'x')}})}}).Code(),
              "too_large");
    EXPECT_EQ(page.Profile("work", {{"account", "acc1"}, {"work_id", "a/b"}, {"draft", Snapshot("L3")}}).Code(),
              "invalid_argument");

    // Discarding w1 removes the file only it had; the one w2 also has stays.
    ASSERT_TRUE(page.Profile("discardWork", {{"account", "acc1"}, {"work_id", "w1"}}).Ok());
    list = page.Profile("workList", {{"account", "acc1"}}).Result();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["work_id"], "w2");
    EXPECT_FALSE(Readable(page, own));
    EXPECT_TRUE(Readable(page, shared));
    EXPECT_TRUE(page.Profile("discardWork", {{"account", "acc1"}, {"work_id", "never-saved"}}).Ok());
    // Work copies survive the store's restart.
    Restart();
    TPage again = Unlocked();
    EXPECT_EQ(again.Profile("workList", {{"account", "acc1"}}).Result().size(), 1u);
}

TEST_F(Work, ForwardPartAttachesAStoredFileOrSaysWhyNot) {
    TPage page = Ready();
    ASSERT_TRUE(page.Profile("work", {{"account", "acc1"}, {"work_id", "w1"},
                                      {"draft", Snapshot("L1", {{"kind", "forward"}, {"forward", {{"id", "m1"}, {"rev", "b1"}}}})}}).Ok());
    const TJson part = {{"account", "acc1"}, {"message_id", "m1"}, {"body_revision", "b1"}, {"attachment_id", "a0"}, {"work_id", "w1"}};
    const TReply ok = page.Profile("forwardPart", part);
    ASSERT_TRUE(ok.Ok()) << ok.Body.dump();
    EXPECT_EQ(ok.Result(), (TJson{{"name", "report-m1.pdf"}, {"bytes", kAttachment.size()}, {"sha256", Sha256Hex(kAttachment)}}));
    // Twice is still one file in the copy.
    ASSERT_TRUE(page.Profile("forwardPart", part).Ok());
    EXPECT_EQ(page.Profile("workList", {{"account", "acc1"}}).Result()[0]["files"], TJson::array({ok.Result()}));

    struct TCase {
        const char* Field;
        TJson Value;
        const char* Code;
    };
    const TCase refused[] = {
        {"attachment_id", "a9", "invalid_argument"},  // not a file of that message
        {"body_revision", "b0", "conflict"},          // the message changed since
        {"message_id", "m2", "missing"},              // its file is not downloaded yet
        {"message_id", "m7", "missing"},              // no such message
        {"work_id", "w9", "missing"},                 // no such work copy
    };
    for (const TCase& c : refused) {
        TJson args = part;
        args[c.Field] = c.Value;
        EXPECT_EQ(page.Profile("forwardPart", args).Code(), c.Code) << c.Field;
    }
    // The forwarded file is shared, not copied: the work copy going leaves the message's file.
    ASSERT_TRUE(page.Profile("discardWork", {{"account", "acc1"}, {"work_id", "w1"}}).Ok());
    EXPECT_TRUE(Readable(page, Sha256Hex(kAttachment)));
}

TEST_F(Work, SavingTurnsTheWorkCopyIntoAVersionedDraft) {
    TPage page = Ready();
    const std::string file = StoreBlob(page, {{"account", "acc1"}, {"local_id", "w1"}}, "attached");
    TJson draft = Snapshot("L1", {{"files", {{{"name", "a.txt"}, {"bytes", 8}, {"sha256", file}}}}});
    ASSERT_TRUE(page.Profile("work", {{"account", "acc1"}, {"work_id", "w1"}, {"draft", draft}}).Ok());
    draft.erase("kind");

    const TReply saved = Save(page, draft, "op-1", "w1");
    ASSERT_TRUE(saved.Ok()) << saved.Body.dump();
    EXPECT_TRUE(saved.Result().is_null());  // the desktop editor needs no version back
    EXPECT_TRUE(page.Profile("workList", {{"account", "acc1"}}).Result().empty());
    EXPECT_TRUE(Readable(page, file));  // now the draft's file
    TJson row = Row(page, "drafts", "L1");
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["state"], "pending");
    EXPECT_EQ(row["subject"], "Plan L1");
    EXPECT_EQ(row["sender"], "bob@example.test");  // whom it goes to
    EXPECT_EQ(row["count"], 1);
    TJson detail = Detail(page, "L1");
    EXPECT_EQ(detail["version"], 1);
    EXPECT_EQ(detail["text"], "Text of L1");
    EXPECT_EQ(detail["files"][0]["sha256"], file);
    EXPECT_EQ(Summary(page)["drafts"], 1);
    EXPECT_EQ(Summary(page)["pending"], 1);

    // Continued from version 1: stored as 2. A snapshot of version 1 again is outdated.
    draft["version"] = 1;
    draft["text"] = "Second text";
    ASSERT_TRUE(Save(page, draft, "op-2", "w1b").Ok());
    EXPECT_EQ(Detail(page, "L1")["version"], 2);
    EXPECT_EQ(Save(page, draft, "op-3", "w1c").Code(), "conflict");
    // The same call again (a lost answer) changes nothing and succeeds.
    ASSERT_TRUE(Save(page, draft, "op-2", "w1b").Ok());
    EXPECT_EQ(Detail(page, "L1")["version"], 2);
    // A file that is not stored.
    EXPECT_EQ(Save(page, Snapshot("L2", {{"files", {{{"name", "x"}, {"bytes", 1}, {"sha256", Sha256Hex("never")}}}}}), "op-4", "w2").Code(),
              "missing");

    // The server has not seen the first save yet: only the latest is queued.
    EXPECT_EQ(Rows(page, "queue").size(), 1u);
    const TJson first = Claim(page);
    EXPECT_EQ(first["operation"]["op_id"], "op-2");
    EXPECT_EQ(first["operation"]["kind"], "save_draft");
    EXPECT_EQ(first["operation"]["draft"]["text"], "Second text");
    EXPECT_FALSE(first["operation"]["draft"].contains("draft_id"));
    EXPECT_EQ(Row(page, "drafts", "L1")["state"], "pending");
    // Saved again while the server works on the first save: the new one waits, and then
    // replaces the server draft the first one made instead of making a second.
    draft["version"] = 2;
    ASSERT_TRUE(Save(page, draft, "op-5", "w1d").Ok());
    ASSERT_TRUE(Resolve(page, first["operation"], {{"ok", true}, {"state", "saved"}, {"draft_id", "d7"}, {"revision", "3"}}).Ok());
    EXPECT_EQ(Row(page, "drafts", "L1")["state"], "pending");
    const TJson next = Claim(page);
    EXPECT_EQ(next["operation"]["op_id"], "op-5");
    EXPECT_EQ(next["operation"]["draft"]["draft_id"], "d7");
    EXPECT_EQ(next["operation"]["draft"]["base_revision"], "3");
    ASSERT_TRUE(Resolve(page, next["operation"], {{"ok", true}, {"state", "saved"}, {"draft_id", "d7"}, {"revision", "4"}}).Ok());
    EXPECT_EQ(Row(page, "drafts", "L1")["state"], "draft");
    EXPECT_EQ(Summary(page)["pending"], 0);
    // Saved once the server has it: the replaced draft's revision travels with the save.
    draft["version"] = 3;
    ASSERT_TRUE(Save(page, draft, "op-6", "w1e").Ok());
    const TJson third = Claim(page);
    EXPECT_EQ(third["operation"]["draft"]["base_revision"], "4");
    ASSERT_TRUE(Resolve(page, third["operation"], {{"ok", false}, {"state", "conflict"}, {"code", "draft_conflict"}}).Ok());
    EXPECT_EQ(Row(page, "drafts", "L1")["state"], "conflict");

    // The offline UI bundle's editor saves without a work copy and keeps the version it gets.
    const TReply offline = page.Profile("save", {{"draft", Snapshot("L9")}, {"op_id", "op-9"}});
    ASSERT_TRUE(offline.Ok());
    EXPECT_EQ(offline.Result(), (TJson{{"version", 1}}));
    EXPECT_EQ(page.Profile("save", {{"draft", Snapshot("L9", {{"version", 1}})}, {"op_id", "op-10"}}).Result()["version"], 2);
}

TEST_F(Work, AnotherWindowEditingTheSameDraftMakesTheSaveBusy) {
    TPage page = Ready();
    ASSERT_TRUE(Save(page, Snapshot("L1"), "op-1", "w1").Ok());
    // A second window continues the same draft.
    TPage other = Unlocked();
    ASSERT_TRUE(other.Profile("work", {{"account", "acc1"}, {"work_id", "w-other"}, {"draft", Snapshot("L1", {{"version", 1}})}}).Ok());
    EXPECT_EQ(page.Profile("work", {{"account", "acc1"}, {"work_id", "w-mine"}, {"draft", Snapshot("L1", {{"version", 1}})}}).Code(), "busy");
    EXPECT_EQ(Save(page, Snapshot("L1", {{"version", 1}}), "op-2", "w-mine").Code(), "busy");
    // Other drafts are free, and the window's own copy does not block its own save.
    EXPECT_TRUE(Save(page, Snapshot("L2"), "op-3", "w2").Ok());
    // The other window closes: its copy no longer holds the draft.
    ASSERT_TRUE(other.Send("CLOSE", "").Ok());
    ASSERT_TRUE(Save(page, Snapshot("L1", {{"version", 1}}), "op-4", "w-mine").Ok());
    EXPECT_EQ(Detail(page, "L1")["version"], 2);
}

TEST_F(Work, SendsMoveThroughTheOutboxAsTheServerAnswers) {
    TPage page = Ready();
    const std::string sentFile = StoreBlob(page, {{"account", "acc1"}, {"local_id", "w2"}}, "only the sent one");
    ASSERT_TRUE(Save(page, Snapshot("S1"), "op-s1", "w1", "send-1").Ok());
    ASSERT_TRUE(Save(page, Snapshot("S2", {{"files", {{{"name", "f"}, {"bytes", 17}, {"sha256", sentFile}}}}}), "op-s2", "w2", "send-2").Ok());
    ASSERT_TRUE(Save(page, Snapshot("S3"), "op-s3", "w3", "send-3").Ok());
    EXPECT_EQ(Rows(page, "outbox").size(), 3u);
    EXPECT_TRUE(Rows(page, "drafts").empty());
    EXPECT_EQ(Row(page, "outbox", "S1")["state"], "outbox");
    EXPECT_EQ(Detail(page, "S1")["attempted"], false);
    EXPECT_EQ(Summary(page)["queued"], 3);
    // Queued for sending, a draft cannot be saved over.
    EXPECT_EQ(Save(page, Snapshot("S1", {{"version", 1}}), "op-x", "w9").Code(), "busy");

    const TJson s1 = Claim(page);
    ASSERT_EQ(s1["operation"]["send_id"], "send-1");
    EXPECT_EQ(Row(page, "outbox", "S1")["state"], "sending");
    ASSERT_TRUE(Resolve(page, s1["operation"], {{"ok", true}, {"state", "queued"}, {"send_id", "send-1"}}).Ok());
    EXPECT_EQ(Row(page, "outbox", "S1")["state"], "queued");
    EXPECT_EQ(Detail(page, "S1")["attempted"], true);

    const TJson s2 = Claim(page);
    ASSERT_EQ(s2["operation"]["op_id"], "op-s2");
    ASSERT_TRUE(Resolve(page, s2["operation"], {{"ok", true}, {"state", "sent"}, {"sent_id", "m-sent"}}).Ok());
    EXPECT_TRUE(Row(page, "outbox", "S2").is_null());
    EXPECT_TRUE(Detail(page, "S2").is_null());
    EXPECT_FALSE(Readable(page, sentFile));  // delivered: its file is no longer kept

    const TJson s3 = Claim(page);
    ASSERT_TRUE(Resolve(page, s3["operation"], {{"ok", false}, {"state", "failed"}, {"code", "send_failed"}}).Ok());
    EXPECT_TRUE(Row(page, "outbox", "S3").is_null());
    EXPECT_EQ(Row(page, "drafts", "S3")["state"], "failed");
    EXPECT_EQ(Summary(page)["queued"], 1);
    EXPECT_EQ(Summary(page)["drafts"], 1);
}

TEST_F(Work, CancelTakesBackOnlyASendNotYetAttempted) {
    TPage page = Ready();
    ASSERT_TRUE(Save(page, Snapshot("S1"), "op-s1", "w1", "send-1").Ok());
    ASSERT_TRUE(Save(page, Snapshot("S2"), "op-s2", "w2", "send-2").Ok());
    ASSERT_TRUE(Save(page, Snapshot("D1"), "op-d1", "w3").Ok());
    const TJson claimed = Claim(page);
    ASSERT_EQ(claimed["operation"]["op_id"], "op-s1");
    EXPECT_EQ(page.Profile("cancel", {{"account", "acc1"}, {"id", "S1"}}).Code(), "busy");  // on its way

    ASSERT_TRUE(page.Profile("cancel", {{"account", "acc1"}, {"id", "S2"}}).Ok());
    EXPECT_EQ(Row(page, "drafts", "S2")["state"], "draft");
    EXPECT_TRUE(Row(page, "outbox", "S2").is_null());
    for (const TJson& row : Rows(page, "queue")) EXPECT_NE(row["id"], "op-s2");
    EXPECT_EQ(page.Profile("cancel", {{"account", "acc1"}, {"id", "S2"}}).Code(), "conflict");  // nothing to cancel
    EXPECT_EQ(page.Profile("cancel", {{"account", "acc1"}, {"id", "D1"}}).Code(), "conflict");  // never sent
    EXPECT_EQ(page.Profile("cancel", {{"account", "acc1"}, {"id", "nope"}}).Code(), "missing");
    // Back in the drafts, it is continued and sent again.
    ASSERT_TRUE(Save(page, Snapshot("S2", {{"version", 1}}), "op-s2b", "w4", "send-2b").Ok());
    EXPECT_EQ(Row(page, "outbox", "S2")["state"], "outbox");
}

TEST_F(Work, AServerDraftIsContinuedInPlaceAndYieldsToANewerServerState) {
    TPage page = Ready();
    const auto listDrafts = [&](const TJson& items) {
        EXPECT_TRUE(page.Lease("drafts", {{"account", "acc1"}, {"reset", true}, {"items", items}}).Ok());
    };
    listDrafts({{{"draft_id", "d1"}, {"revision", "1"}, {"subject", "Online plan"}, {"to", "eve@example.test"}},
                {{"draft_id", "d2"}, {"revision", "1"}, {"subject", "Not fetched"}}});
    ASSERT_TRUE(page.Lease("draft", {{"account", "acc1"}, {"draft", {{"draft_id", "d1"}, {"revision", "1"}, {"subject", "Online plan"},
                                     {"to", "eve@example.test"}, {"text", "server text"}, {"files", TJson::array()}}}}).Ok());
    ASSERT_TRUE(page.Lease("finishDrafts", {{"account", "acc1"}}).Ok());
    EXPECT_EQ(Row(page, "drafts", "d1")["state"], "draft");
    EXPECT_EQ(Row(page, "drafts", "d1")["sender"], "eve@example.test");
    const TJson online = Detail(page, "d1");
    EXPECT_EQ(online["local_id"], "d1");
    EXPECT_EQ(online["version"], 0);
    EXPECT_EQ(online["text"], "server text");
    // Its text is not here yet: saving would empty it on the server.
    EXPECT_EQ(Save(page, Snapshot("d2"), "op-0", "w0").Code(), "missing");

    // Continued under its own id: one row, and the save replaces that server draft.
    ASSERT_TRUE(Save(page, Snapshot("d1", {{"text", "edited here"}}), "op-1", "w1").Ok());
    int rows = 0;
    for (const TJson& row : Rows(page, "drafts")) rows += row["id"] == "d1";
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(Detail(page, "d1")["text"], "edited here");
    const TJson claimed = Claim(page);
    EXPECT_EQ(claimed["operation"]["draft"]["draft_id"], "d1");
    EXPECT_EQ(claimed["operation"]["draft"]["base_revision"], "1");
    ASSERT_TRUE(Resolve(page, claimed["operation"], {{"ok", true}, {"state", "saved"}, {"draft_id", "d1"}, {"revision", "2"}}).Ok());
    // The collection lists what this save made: the local draft stays as it is.
    listDrafts({{{"draft_id", "d1"}, {"revision", "2"}, {"subject", "Plan d1"}}});
    ASSERT_TRUE(page.Lease("finishDrafts", {{"account", "acc1"}}).Ok());
    EXPECT_EQ(Detail(page, "d1")["version"], 1);
    // Edited online afterwards: the server's draft is the newer one.
    listDrafts({{{"draft_id", "d1"}, {"revision", "3"}, {"subject", "Changed online"}}});
    ASSERT_TRUE(page.Lease("finishDrafts", {{"account", "acc1"}}).Ok());
    EXPECT_EQ(Detail(page, "d1")["version"], 0);
    EXPECT_EQ(Row(page, "drafts", "d1")["subject"], "Changed online");
    EXPECT_EQ(Summary(page)["drafts"], 1);
}

TEST_F(Work, AFlagIsInTheQueueAtOnceAndLeavesItWhenApplied) {
    TPage page = Ready();
    ASSERT_TRUE(page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "f1"}, {"message_id", "m1"},
                                      {"base_revision", "r1"}, {"kind", "set_read"}, {"value", true}}}}).Ok());
    ASSERT_TRUE(page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "f2"}, {"message_id", "m1"},
                                      {"base_revision", "r1"}, {"kind", "set_starred"}, {"value", true}}}}).Ok());
    TJson queue = Rows(page, "queue");
    ASSERT_EQ(queue.size(), 2u);
    const TJson read = queue[0]["id"] == "f1" ? queue[0] : queue[1];
    EXPECT_EQ(read["action"], "set_read");
    EXPECT_EQ(read["target"], "m:m1");
    EXPECT_EQ(read["subject"], "Subject of m1");
    EXPECT_EQ(Summary(page)["pending"], 2);
    EXPECT_EQ(Detail(page, "m1", "mail")["read"], true);
    EXPECT_EQ(Rows(page, "queue", {{"query", "nothing like this"}}).size(), 0u);

    const TJson first = Claim(page);
    ASSERT_EQ(first["operation"]["op_id"], "f1");
    TJson server = Message("m1");
    server["read"] = true;
    server["revision"] = "r2";
    server["labels"] = {"urgent"};
    ASSERT_TRUE(Resolve(page, first["operation"], {{"ok", true}, {"state", "applied"}, {"revision", "r2"}, {"message", server}}).Ok());
    // The server's message object replaced the stored one, and the list follows it.
    const TJson labelled = Rows(page, "mail", {{"label", "urgent"}});
    ASSERT_EQ(labelled.size(), 1u);
    EXPECT_EQ(labelled[0]["id"], "m1");
    queue = Rows(page, "queue");
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]["id"], "f2");
    // The star still waiting stays visible over the server's state, and goes out on the
    // revision our own first change produced, so it does not conflict with ourselves.
    EXPECT_EQ(Detail(page, "m1", "mail")["starred"], true);
    const TJson second = Claim(page);
    EXPECT_EQ(second["operation"]["base_revision"], "r2");
    server["starred"] = true;
    server["revision"] = "r3";
    ASSERT_TRUE(Resolve(page, second["operation"], {{"ok", true}, {"state", "applied"}, {"revision", "r3"}, {"message", server}}).Ok());
    EXPECT_TRUE(Rows(page, "queue").empty());
    EXPECT_EQ(Summary(page)["pending"], 0);
    EXPECT_EQ(Detail(page, "m1", "mail")["revision"], "r3");
}

TEST_F(Work, APulledPageBeforeTheReplayKeepsTheLocalFlagVisible) {
    TPage page = Ready();
    ASSERT_TRUE(page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "f1"}, {"message_id", "m1"},
                                      {"base_revision", "r1"}, {"kind", "set_read"}, {"value", true}}}}).Ok());
    // The server sends m1 again (another change of it) before the queue has replayed the flag.
    TJson server = Message("m1");
    server["revision"] = "r2";
    server["subject"] = "Renamed on the server";
    const TJson batch{{"account_id", "acc1"}, {"next_cursor", "c2"}, {"has_more", false},
                      {"upserts", {server}}, {"removed", TJson::array()}};
    ASSERT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", "c1"}, {"batch", batch}}).Ok());
    const TJson detail = Detail(page, "m1", "mail");
    EXPECT_EQ(detail["subject"], "Renamed on the server");
    EXPECT_EQ(detail["read"], true);
    // The list's unread view agrees with the reading pane.
    for (const TJson& row : Rows(page, "unread")) EXPECT_NE(row["id"], "m1");
    EXPECT_EQ(Rows(page, "queue").size(), 1u);
}

TEST_F(Work, AFlagChangedOnTheServerMeanwhileIsAConflictTheUserSettles) {
    TPage page = Ready();
    const auto flagAndConflict = [&](const std::string& opId, bool local, bool serverValue, const std::string& revision) {
        EXPECT_TRUE(page.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", opId}, {"message_id", "m1"},
                                          {"base_revision", "r1"}, {"kind", "set_read"}, {"value", local}}}}).Ok());
        const TJson claimed = Claim(page);
        TJson server = Message("m1");
        server["read"] = serverValue;
        server["revision"] = revision;
        EXPECT_TRUE(Resolve(page, claimed["operation"], {{"ok", false}, {"state", "conflict"}, {"code", "conflict"},
                                                        {"revision", revision}, {"message", server}}).Ok());
    };
    // The server already has what the user wanted: nothing to settle.
    flagAndConflict("f0", true, true, "r2");
    EXPECT_TRUE(Detail(page, "m1", "mail")["conflict"].is_null());

    // The server says unread, the user said read: the user keeps the change.
    flagAndConflict("f1", false, true, "r5");
    TJson detail = Detail(page, "m1", "mail");
    ASSERT_TRUE(detail["conflict"].is_object()) << detail.dump();
    EXPECT_EQ(detail["conflict"]["local"]["read"], false);
    EXPECT_EQ(detail["conflict"]["server"]["read"], true);
    EXPECT_EQ(detail["read"], true);  // the server's state is shown meanwhile
    ASSERT_TRUE(page.Profile("resolveFlag", {{"account", "acc1"}, {"id", "m1"}, {"keep", true}, {"op_id", "k1"}}).Ok());
    detail = Detail(page, "m1", "mail");
    EXPECT_TRUE(detail["conflict"].is_null());
    EXPECT_EQ(detail["read"], false);
    TJson queue = Rows(page, "queue");
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]["id"], "k1");
    const TJson again = Claim(page);
    EXPECT_EQ(again["operation"]["base_revision"], "r5");  // on the server's current revision
    EXPECT_EQ(again["operation"]["value"], false);
    TJson server = Message("m1");
    server["revision"] = "r6";
    ASSERT_TRUE(Resolve(page, again["operation"], {{"ok", true}, {"state", "applied"}, {"message", server}}).Ok());

    // Another conflict, settled the other way: the server's state stays, nothing is queued.
    flagAndConflict("f2", true, false, "r8");
    EXPECT_TRUE(Detail(page, "m1", "mail")["conflict"].is_object());
    ASSERT_TRUE(page.Profile("resolveFlag", {{"account", "acc1"}, {"id", "m1"}, {"keep", false}, {"op_id", "k2"}}).Ok());
    detail = Detail(page, "m1", "mail");
    EXPECT_TRUE(detail["conflict"].is_null());
    EXPECT_EQ(detail["read"], false);
    EXPECT_TRUE(Rows(page, "queue").empty());
    // Settled already (in another window): the choice is outdated.
    EXPECT_EQ(page.Profile("resolveFlag", {{"account", "acc1"}, {"id", "m1"}, {"keep", true}, {"op_id", "k3"}}).Code(), "conflict");
    EXPECT_EQ(page.Profile("resolveFlag", {{"account", "acc1"}, {"id", "m1"}, {"op_id", "k3"}}).Code(), "invalid_argument");
}

}  // namespace
}  // namespace lorivan::store::test
