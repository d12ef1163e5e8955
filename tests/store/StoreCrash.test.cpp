// Durability and confidentiality of what the store writes: SIGKILL at random points
// during writes (also while downloads and user writes interleave), and a scan of every file
// for the words that were stored.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

using Crash = StoreTest;

// Page number index adds exactly one message and moves the cursor by one. PageArgs(3) goes from
// cursor c3 to c4 and adds k3; page 0 has a null previous and is marked initial. The number in the
// stored cursor is therefore the count of committed pages, which the test below relies on.
TJson PageArgs(int index) {
    const std::string id = "k" + std::to_string(index);
    return TJson{{"account", "acc1"},
                 {"previous", index == 0 ? TJson() : TJson("c" + std::to_string(index))},
                 {"batch", {{"account_id", "acc1"}, {"next_cursor", "c" + std::to_string(index + 1)}, {"has_more", false},
                            {"initial", index == 0}, {"removed", TJson::array()},
                            {"upserts", {{{"id", id}, {"folder_id", "inbox"}, {"revision", "r"}, {"body_revision", "b"},
                                          {"subject", "durable " + id}}}}}}};
}

// Each round restarts the store, compares what it holds with the count carried over from the
// previous round, then writes pages one at a time until the killer thread strikes.
TEST_F(Crash, EveryAcknowledgedWriteSurvivesSigkill) {
    Enrolled();
    // The fixed seed gives the same series of delays in every run, though the request that a kill
    // hits still depends on scheduling.
    std::mt19937 random(12345);
    int acknowledged = 0;  // pages whose reply arrived
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    int rounds = 0;
    // At least 100 rounds run whatever the time; rounds 101 to 150 run only while the 45 seconds
    // last.
    for (; rounds < 150 && (rounds < 100 || std::chrono::steady_clock::now() < deadline); ++rounds) {
        Restart();
        // After each restart: the database is intact and holds every acknowledged page,
        // plus at most the one whose reply the kill cut off.
        const TReply check = Maint("CHECK");
        ASSERT_TRUE(check.Ok()) << "round " << rounds << ": " << check.Body.dump();
        TPage page = Unlocked();
        const TReply position = page.Profile("position", {{"account", "acc1"}});
        ASSERT_TRUE(position.Ok());
        // A null cursor means no page was ever committed; otherwise the leading letter is cut off,
        // so "c7" gives 7.
        const int committed =
            position.Result()["cursor"].is_null() ? 0 : std::stoi(position.Result()["cursor"].get<std::string>().substr(1));
        // Requests go out one by one, so a kill between commit and reply can leave one uncounted
        // page and no more. A smaller number would mean that an acknowledged page was lost.
        ASSERT_TRUE(committed == acknowledged || committed == acknowledged + 1)
            << "round " << rounds << ": committed " << committed << ", acknowledged " << acknowledged;
        // Each page adds one new message, so the message count must equal the cursor number. A
        // difference would show that a page's message and its cursor were not committed together.
        const std::int64_t messages = check.Result()["rows"].size() > 1 ? check.Result()["rows"][1]["messages"].get<std::int64_t>() : 0;
        ASSERT_EQ(messages, committed) << "round " << rounds;
        // Adopting the stored count makes the next page continue from the stored cursor. With 5
        // acknowledged and 6 committed, the next page sent is number 6, whose previous is c6.
        acknowledged = committed;

        page.LeaseToken = page.Profile("acquire").Result()["lease"];
        // The pid is read before the thread starts and captured by value, so the killer never
        // touches the fixture while this thread is using it.
        const pid_t pid = Store().Pid();
        const int delayUs = std::uniform_int_distribution<int>(0, 15000)(random);
        // The kill comes at a random moment after the first write of the round was acknowledged.
        std::atomic<bool> writing{false};
        std::thread killer([pid, delayUs, &writing] {
            while (!writing.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            ::kill(pid, SIGKILL);
        });
        try {
            // The bound only keeps the loop finite; normally the kill ends it through the
            // exception.
            for (int i = 0; i < 10000; ++i) {
                const TReply reply = page.Lease("page", PageArgs(acknowledged));
                // A reply that arrives but reports an error is a real failure, unlike the
                // exception thrown when the process dies.
                if (!reply.Ok()) {
                    ADD_FAILURE() << reply.Body.dump();
                    break;
                }
                // Counted only once the reply is in. If the call throws, the count stays behind,
                // which is the case of one extra page that the next round allows.
                ++acknowledged;
                writing = true;
            }
        } catch (const std::runtime_error&) {
            // The store died mid-request: expected.
        }
        // Needed when the loop ended before its first acknowledged write: the killer would
        // otherwise wait for the flag forever and the join would never return.
        writing = true;
        // The join comes before the reaping below, so the signal is sent while the pid still
        // belongs to this process. It also keeps the flag alive for as long as the thread refers
        // to it.
        killer.join();
        Store().Kill();  // reaps the killed process
    }
    EXPECT_GE(rounds, 100);
    // The killer waits for the first acknowledged page, so a normal round adds at least one.
    EXPECT_GE(acknowledged, rounds);
}

std::string Base64(const std::string& bytes) {
    // Four characters for every three bytes begun: 26 bytes give 9 groups, so 36 characters.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Download item k: even k is the body of message k / 2, odd k its one attachment.
std::string FileOf(int message) {
    // The content depends only on the message number, so any round can rebuild the bytes and their
    // digest without keeping them. For message 1 the first two bytes are 7 and 38.
    std::string bytes(120000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + message * 7) % 251);
    return bytes;
}

// The ids and revision must match those that the setup page below gives to message d0, d1 and so
// on.
TJson DownloadRef(int message) {
    return TJson{{"account", "acc1"}, {"message_id", "d" + std::to_string(message)}, {"body_revision", "b"},
                 {"attachment_id", "a1"}};
}

// Downloaded content commits relaxed, the user's writes in full: a killed process keeps
// both, every database opens intact, and an acknowledged user write is never lost.
TEST_F(Crash, DownloadsRunningNeverCostAnAcknowledgedUserWrite) {
    constexpr int kMessages = 300;
    {
        // The setup page lives in its own scope, so it is gone before the first round restarts the
        // store.
        TPage setup = Enrolled();
        setup.LeaseToken = setup.Profile("acquire").Result()["lease"];
        // Every message announces one attachment of 120000 bytes, the size FileOf produces. With
        // its body that makes two download items per message, 600 in all.
        TJson upserts = TJson::array();
        for (int i = 0; i < kMessages; ++i)
            upserts.push_back({{"id", "d" + std::to_string(i)}, {"folder_id", "inbox"}, {"revision", "r"}, {"body_revision", "b"},
                               {"subject", "download " + std::to_string(i)},
                               {"attachments", {{{"id", "a1"}, {"name", "a.bin"}, {"bytes", 120000}}}}});
        ASSERT_TRUE(setup.Lease("page", {{"account", "acc1"}, {"previous", nullptr},
                                         {"batch", {{"account_id", "acc1"}, {"next_cursor", "c1"}, {"has_more", false},
                                                    {"initial", true}, {"upserts", upserts}, {"removed", TJson::array()}}}}).Ok());
        ASSERT_TRUE(setup.Lease("release").Ok());
    }
    std::mt19937 random(2026);
    int userWrites = 0;  // acknowledged queued operations
    int downloaded = 0;  // acknowledged download items
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    // Ends after 60 rounds, once all 600 items are stored, or when the 60 seconds are over and at
    // least 30 rounds have run.
    for (; rounds < 60 && downloaded < 2 * kMessages && (rounds < 30 || std::chrono::steady_clock::now() < deadline); ++rounds) {
        Restart();
        const TReply check = Maint("CHECK");
        ASSERT_TRUE(check.Ok()) << "round " << rounds << ": " << check.Body.dump();
        TPage page = Unlocked();
        const TJson stats = page.Profile("stats").Result();
        const int pending = stats["pendingCount"].get<int>();
        // Nothing in this test claims or resolves the queued operations, so the pending count is
        // the number of user writes ever committed.
        ASSERT_TRUE(pending == userWrites || pending == userWrites + 1)
            << "round " << rounds << ": pending " << pending << ", acknowledged " << userWrites;
        // The count also numbers the next operation, so taking over the stored value keeps a
        // committed op_id from being used again.
        userWrites = pending;
        // A killed process loses no commit, relaxed or full: at most the one cut off is extra.
        const int done = 2 * kMessages - stats["missing"].get<int>();
        ASSERT_TRUE(done == downloaded || done == downloaded + 1)
            << "round " << rounds << ": stored " << done << ", acknowledged " << downloaded;
        downloaded = done;
        if (done >= 2) {
            // Finds the highest odd item below done. With done at 7 it is item 5, so message 2;
            // with done at 8 it is item 7, so message 3. Below 2 no attachment is stored yet,
            // hence the condition above.
            const int last = (done % 2 == 0 ? done - 1 : done - 2) / 2;  // the last message whose file is stored
            const TReply read = page.Profile("readBlob", {{"account", "acc1"}, {"sha256", Sha256Hex(FileOf(last))},
                                                           {"offset", 0}, {"length", 98304}});
            ASSERT_TRUE(read.Ok()) << "round " << rounds << ": " << read.Body.dump();
        }

        page.LeaseToken = page.Profile("acquire").Result()["lease"];
        const pid_t pid = Store().Pid();
        const int delayUs = std::uniform_int_distribution<int>(0, 20000)(random);
        std::atomic<bool> writing{false};
        std::thread killer([pid, delayUs, &writing] {
            while (!writing.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            ::kill(pid, SIGKILL);
        });
        bool broken = false;
        // Once broken is set it stays set, so the result is false from the first failed reply on,
        // and callers that ignore the result can test the flag instead.
        const auto ok = [&broken](const TReply& reply) {
            if (!reply.Ok()) {
                ADD_FAILURE() << reply.Body.dump();
                broken = true;
            }
            return !broken;
        };
        try {
            while (!broken && downloaded < 2 * kMessages) {
                // Item 7 belongs to message 3 and, being odd, is its attachment.
                const int message = downloaded / 2;
                const TJson job{{"message_id", "d" + std::to_string(message)}, {"body_revision", "b"}};
                if (downloaded % 2 == 0) {
                    if (!ok(page.Lease("body", {{"account", "acc1"}, {"job", job},
                                                {"text", "body " + std::to_string(message)}, {"html", ""}})))
                        break;
                } else {
                    const std::string bytes = FileOf(message);
                    // A transfer cut off by a kill has not been counted, so the next round begins
                    // the same attachment again from offset 0.
                    const TReply begin = page.Lease("beginBlob", {{"ref", DownloadRef(message)}, {"bytes", bytes.size()},
                                                                  {"sha256", Sha256Hex(bytes)}});
                    if (!ok(begin)) break;
                    const TJson transfer = begin.Result()["transfer"];
                    // Two chunks per file: 98304 bytes at offset 0, then the remaining 21696,
                    // since substr stops at the end. The first length is a multiple of three, so
                    // its Base64 form carries no padding.
                    for (std::size_t at = 0; at < bytes.size() && !broken; at += 98304)
                        ok(page.Lease("appendBlob", {{"transfer", transfer}, {"offset", at},
                                                     {"data", Base64(bytes.substr(at, 98304))}}));
                    if (broken || !ok(page.Lease("finishBlob", {{"transfer", transfer}}))) break;
                }
                // For an attachment this is reached only after finishBlob succeeded; appended
                // chunks alone do not count.
                ++downloaded;
                writing = true;
                // Timing reports and the user's own changes arrive between the downloads.
                page.Send("MEASURE", R"({"step":"body","http":200,"code":"success","ms":3,"account":"acc1"})");
                // A user write follows every third item, after items 3, 6, 9 and so on, so it
                // falls now after a body, now after an attachment.
                if (downloaded % 3 == 0) {
                    if (!ok(page.Profile("flag", {{"account", "acc1"}, {"operation", {
                            {"op_id", "u-" + std::to_string(userWrites)}, {"message_id", "d0"}, {"base_revision", "r"},
                            {"kind", "set_read"}, {"value", userWrites % 2 == 0}}}})))
                        break;
                    ++userWrites;
                }
            }
        } catch (const std::runtime_error&) {
            // The store died mid-request: expected.
        }
        // Releases the killer if no item was acknowledged in this round, so that the join can
        // return.
        writing = true;
        killer.join();
        Store().Kill();
    }
    // Lower than the 30 rounds of the loop condition, because the loop may stop early once every
    // item is stored.
    EXPECT_GE(rounds, 10);
    EXPECT_GT(userWrites, 0);
    EXPECT_GT(downloaded, rounds);
}

// Queues 40 operations, then claims and resolves them in order through repeated kills. The two
// variables claimed and resolved carry over between rounds and tell which operation must come
// next.
TEST_F(Crash, AClaimCutOffByAKillIsClaimedAgainUnchanged) {
    TPage setup = Enrolled();
    setup.LeaseToken = setup.Profile("acquire").Result()["lease"];
    ASSERT_TRUE(setup.Lease("page", PageArgs(0)).Ok());
    constexpr int kOperations = 40;
    for (int i = 0; i < kOperations; ++i)
        ASSERT_TRUE(setup.Profile("flag", {{"account", "acc1"}, {"operation", {{"op_id", "op-" + std::to_string(i)}, {"message_id", "k0"},
                                           {"base_revision", "r"}, {"kind", "set_read"}, {"value", i % 2 == 0}}}}).Ok());
    std::mt19937 random(99);
    // Null means that no claim is open: either none was made yet or the last one had its resolve
    // acknowledged.
    TJson claimed;          // the operation of the last acknowledged claim, unresolved
    int resolved = 0;       // acknowledged resolves
    for (int round = 0; round < 40 && resolved < kOperations; ++round) {
        Restart();
        TPage page = Unlocked();
        page.LeaseToken = page.Profile("acquire").Result()["lease"];
        const pid_t pid = Store().Pid();
        const int delayUs = std::uniform_int_distribution<int>(0, 4000)(random);
        // This killer does not wait for a first write, so a round may be cut off before its first
        // claim and make no progress.
        std::thread killer([pid, delayUs] {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            ::kill(pid, SIGKILL);
        });
        try {
            for (;;) {
                const TReply claim = page.Lease("claim", {{"account", "acc1"}});
                if (!claim.Ok()) {
                    ADD_FAILURE() << claim.Body.dump();
                    break;
                }
                // A null result means the queue is empty. The join below then still waits for the
                // kill.
                if (claim.Result().is_null()) break;
                const TJson op = claim.Result()["operation"];
                if (!claimed.is_null()) {
                    // A claim that was acknowledged but not resolved comes back first, unchanged,
                    // unless its resolve reached the disk before the kill cut off the reply.
                    if (op != claimed) EXPECT_EQ(op["op_id"], "op-" + std::to_string(resolved + 1)) << op.dump();
                    else EXPECT_EQ(claim.Result()["attempted"], true);
                    if (op != claimed) ++resolved;
                }
                EXPECT_EQ(op["op_id"], "op-" + std::to_string(resolved)) << "operations stay in order";
                // Remembered before the resolve is sent, so a kill during that request leaves it
                // set for the next round to compare.
                claimed = op;
                const TReply done = page.Lease("resolve", {{"account", "acc1"}, {"operation", op},
                                                           {"result", {{"op_id", op["op_id"]}, {"ok", true}, {"state", "applied"}}}});
                if (!done.Ok()) {
                    ADD_FAILURE() << done.Body.dump();
                    break;
                }
                claimed = TJson();
                ++resolved;
            }
        } catch (const std::runtime_error&) {
        }
        killer.join();
        Store().Kill();
    }
    // The rounds may end with operations still queued, so the rest is drained here without a kill.
    Restart();
    TPage last = Unlocked();
    last.LeaseToken = last.Profile("acquire").Result()["lease"];
    for (TReply claim = last.Lease("claim", {{"account", "acc1"}}); !claim.Result().is_null();
         claim = last.Lease("claim", {{"account", "acc1"}})) {
        const TJson op = claim.Result()["operation"];
        ASSERT_TRUE(last.Lease("resolve", {{"account", "acc1"}, {"operation", op},
                                           {"result", {{"op_id", op["op_id"]}, {"ok", true}, {"state", "applied"}}}}).Ok());
    }
    // Zero shows that no operation stayed stuck in a claim that a kill had cut off.
    EXPECT_EQ(last.Profile("stats").Result()["pendingCount"], 0);
}

TEST_F(Crash, NoStoredWordAppearsInAnyFile) {
    // Long, unusual words, so that a match in a file is hardly there by chance.
    const std::vector<std::string> secrets = {"Quetzalcoatlsubject", "xylophonist@example.test", "Zanzibarbodyword",
                                              "Marmaladename", "Gondwanafile", "owner@example.test", "Pracovní",
                                              "Kilimanjarodraft"};
    TPage page = Enrolled();
    page.LeaseToken = page.Profile("acquire").Result()["lease"];
    TJson upserts = TJson::array();
    for (int i = 0; i < 30; ++i)
        upserts.push_back({{"id", "m" + std::to_string(i)}, {"folder_id", "inbox"}, {"revision", "r"}, {"body_revision", "b"},
                           {"subject", "Quetzalcoatlsubject " + std::to_string(i)}, {"name", "Marmaladename"},
                           {"sender", "xylophonist@example.test"},
                           {"attachments", {{{"id", "a1"}, {"name", "plan.txt"}, {"bytes", 26}}}}});
    ASSERT_TRUE(page.Lease("page", {{"account", "acc1"}, {"previous", nullptr},
                                    {"batch", {{"account_id", "acc1"}, {"next_cursor", "c1"}, {"has_more", false},
                                               {"initial", true}, {"upserts", upserts}, {"removed", TJson::array()}}}}).Ok());
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(page.Lease("body", {{"account", "acc1"}, {"job", {{"message_id", "m" + std::to_string(i)}, {"body_revision", "b"}}},
                                        {"text", "Zanzibarbodyword and more"}, {"html", "<p>Zanzibarbodyword</p>"}}).Ok());
    // An attachment stored as a blob, and one whose digest does not match (never visible).
    const std::string bytes = "Gondwanafile Gondwanafile!";
    // The Base64 form of the 26 bytes above, written out so that the data read back is compared
    // with a fixed value.
    const std::string base64 = "R29uZHdhbmFmaWxlIEdvbmR3YW5hZmlsZSE=";
    const TJson ref = {{"account", "acc1"}, {"message_id", "m0"}, {"body_revision", "b"}, {"attachment_id", "a1"}};
    // The second digest cannot match the bytes, so its finishBlob must fail. Its chunk has been
    // handed over by then, which puts the bytes of a refused transfer under the scan as well.
    for (const std::string& digest : {Sha256Hex(bytes), std::string(64, 'a')}) {
        const TReply begin = page.Lease("beginBlob", {{"ref", ref}, {"bytes", bytes.size()}, {"sha256", digest}});
        ASSERT_TRUE(begin.Ok()) << begin.Body.dump();
        ASSERT_TRUE(page.Lease("appendBlob", {{"transfer", begin.Result()["transfer"]}, {"offset", 0}, {"data", base64}}).Ok());
        const TReply finished = page.Lease("finishBlob", {{"transfer", begin.Result()["transfer"]}});
        EXPECT_EQ(finished.Ok(), digest == Sha256Hex(bytes)) << finished.Body.dump();
    }
    // The length of 100 exceeds the 26 stored bytes, so one read returns the whole file. It also
    // shows that the refused transfer left the first blob readable.
    const TReply read = page.Profile("readBlob", {{"account", "acc1"}, {"sha256", Sha256Hex(bytes)}, {"offset", 0}, {"length", 100}});
    EXPECT_EQ(read.Result()["data"], base64);
    ASSERT_TRUE(page.Lease("drafts", {{"account", "acc1"}, {"reset", true},
                                      {"items", {{{"draft_id", "d1"}, {"revision", "1"}, {"subject", "Kilimanjarodraft"}}}}}).Ok());
    ASSERT_TRUE(page.Lease("draft", {{"account", "acc1"}, {"draft", {{"draft_id", "d1"}, {"revision", "1"}, {"text", "Kilimanjarodraft"}}}}).Ok());

    const auto scan = [&](const char* when) {
        const auto files = FilesBelow(FHome.Root());
        // Without files the loops below would pass without having checked anything.
        ASSERT_FALSE(files.empty());
        for (const auto& [name, content] : files)
            for (const std::string& word : secrets)
                EXPECT_EQ(content.find(word), std::string::npos) << when << ": \"" << word << "\" in " << name;
    };
    scan("while running");  // with the WAL and its index in place
    // Closing the input and waiting lets the process end by itself instead of by a signal, so the
    // second scan covers what an ordinary exit leaves behind.
    Store().CloseInput();
    Store().Wait();
    scan("after exit");
}

}  // namespace
}  // namespace lorivan::store::test
