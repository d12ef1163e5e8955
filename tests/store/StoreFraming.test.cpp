// The pipe contract as the host speaks it: framing, the seven fields, order of replies,
// malformed requests and a clean end when the input closes.
#include <gtest/gtest.h>

#include <random>

#include "offline/StoreContract.h"
#include "tests/store/StoreFixture.h"

namespace lorivan::store::test {
namespace {

using Framing = StoreTest;

TEST_F(Framing, AnswersCapabilitiesAsThePageExpects) {
    TPage page = NewPage();
    const TReply reply = page.Call("capabilities");
    ASSERT_TRUE(reply.Ok()) << reply.Body.dump();
    EXPECT_EQ(reply.Head, "");
    EXPECT_EQ(reply.Body["v"], 1);
    const TJson& caps = reply.Result();
    EXPECT_EQ(caps["version"], 1);
    EXPECT_EQ(caps["secureStorage"], true);
    EXPECT_EQ(caps["persistentShell"], true);
    EXPECT_EQ(caps["platform"], "windows");
    EXPECT_EQ(caps["automaticScopes"], 1);
    EXPECT_EQ(caps["sessionRenewal"], 1);
    EXPECT_EQ(caps["richDrafts"], 1);
    EXPECT_EQ(caps["nativeShell"], true);
    EXPECT_EQ(caps["desktopImages"], 1);
}

// Each bad request is followed by a good one to the same process, so a case fails on a wrong code
// and also when the store stops or loses its place in the stream.
TEST_F(Framing, MalformedRequestsGetAnErrorReplyAndTheStoreCarriesOn) {
    // Sent again after each case with the same token and id, so the store must not treat a repeat
    // as an error.
    const std::string okRequest = offline::JoinRequest(
        {"RPC", NewToken(), "0", "shell", FScope, FOrigin, R"({"v":1,"id":"a","method":"capabilities","args":{}})"});
    struct TCase {
        const char* Name;
        std::string Text;
        std::string Code;
    } cases[] = {
        {"not seven fields", "RPC|tok|0", "invalid_request"},
        {"unknown command", "FROB|||||" + FScope + "|", "invalid_request"},
        {"unknown maintenance word", "MAINT_FORMAT||0||" + FScope + "|" + FOrigin + "|", "invalid_request"},
        {"payload not JSON", "RPC|" + NewToken() + "|0|shell|" + FScope + "|" + FOrigin + "|{nope", "invalid_request"},
        {"payload JSON array", "RPC|" + NewToken() + "|0|shell|" + FScope + "|" + FOrigin + "|[1]", "invalid_request"},
        {"envelope v 2", "RPC|" + NewToken() + "|0|shell|" + FScope + "|" + FOrigin +
                             R"(|{"v":2,"id":"a","method":"capabilities"})", "invalid_request"},
        {"unknown method", "RPC|" + NewToken() + "|0|shell|" + FScope + "|" + FOrigin +
                               R"(|{"v":1,"id":"a","method":"dropTables","args":{}})", "invalid_method"},
        {"args not an object", "RPC|" + NewToken() + "|0|shell|" + FScope + "|" + FOrigin +
                                   R"(|{"v":1,"id":"a","method":"unlock","args":"x"})", "invalid_argument"},
        {"scope leaving the folder", "RPC|" + NewToken() + "|0|shell|../../etc|" + FOrigin +
                                         R"(|{"v":1,"id":"a","method":"capabilities"})", "invalid_scope"},
        {"upper-case scope", "RPC|" + NewToken() + "|0|shell|" + std::string(64, 'A') + "|" + FOrigin +
                                 R"(|{"v":1,"id":"a","method":"capabilities"})", "invalid_scope"},
        {"plain http origin", "RPC|" + NewToken() + "|0|shell|" + FScope +
                                  R"(|http://mail.example.test|{"v":1,"id":"a","method":"capabilities"})", "invalid_origin"},
        {"nesting too deep", "RPC|" + NewToken() + "|0|shell|" + FScope + "|" + FOrigin +
                                 R"(|{"v":1,"id":"a","method":"configure","args":{"settings":)" + std::string(100000, '[') +
                                 std::string(100000, ']') + "}}", "invalid_request"},
        {"invalid UTF-8", "RPC|" + NewToken() + "|0|shell|" + FScope + "|" + FOrigin +
                              "|{\"v\":1,\"id\":\"\xff\",\"method\":\"capabilities\"}", "invalid_request"},
    };
    for (const TCase& c : cases) {
        const TReply bad = TStoreProcess::Parse(Store().Transact(c.Text));
        EXPECT_FALSE(bad.Ok()) << c.Name;
        // Each text has one thing wrong with it, and the exact code is checked, so a request
        // turned down for some other reason fails its case too.
        EXPECT_EQ(bad.Code(), c.Code) << c.Name << ": " << bad.Body.dump();
        // The next good request is still answered.
        EXPECT_TRUE(TStoreProcess::Parse(Store().Transact(okRequest)).Ok()) << c.Name;
    }
}

// Sends 400 damaged requests to one process. Whether a reply reports success or an error does not
// matter here; the rule is that some reply comes.
TEST_F(Framing, MutatedRequestsNeverSilenceTheStore) {
    TPage page = Enrolled();
    // With a real lease and handle in the seeds, lightly damaged texts can still get past the
    // outer checks and reach the code that handles pages and transfers.
    page.LeaseToken = page.Profile("acquire").Result()["lease"];
    const std::vector<std::string> seeds = {
        offline::JoinRequest({"RPC", page.Token, "0", "shell", FScope, FOrigin,
                              TJson{{"v", 1}, {"id", "s1"}, {"method", "page"},
                                    {"args", {{"profile", page.Handle}, {"lease", page.LeaseToken}, {"account", "acc1"},
                                              {"previous", nullptr},
                                              {"batch", {{"account_id", "acc1"}, {"next_cursor", "c1"},
                                                         {"upserts", {{{"id", "m1"}, {"subject", "s"}}}}}}}}}.dump()}),
        offline::JoinRequest({"RPC", page.Token, "0", "shell", FScope, FOrigin,
                              TJson{{"v", 1}, {"id", "s2"}, {"method", "appendBlob"},
                                    {"args", {{"profile", page.Handle}, {"transfer", "t.x"}, {"offset", 0}, {"data", "QUJD"}}}}.dump()}),
        "MAINT_INFO||0||" + FScope + "|" + FOrigin + "|",
        offline::JoinRequest({"PROOF", page.Token, "0", "web", FScope, FOrigin, R"({"ok":false,"code":"x","user_id":"u1"})"}),
    };
    // The fixed seed gives the same random numbers in each run, so a failure at index i can be
    // looked at again. The handle and lease inside the texts still come from the run itself.
    std::mt19937 random(2024);
    for (int i = 0; i < 400; ++i) {
        std::string text = seeds[random() % seeds.size()];
        // One to six edits pile up on the same text. The loop ends early once the text is empty,
        // because the modulo by its size would then divide by zero.
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            switch (random() % 4) {
            case 0: text[at] = static_cast<char>(random()); break;
            // Removes one to eight bytes. erase stops at the end of the string, so a position near
            // the end needs no check.
            case 1: text.erase(at, 1 + random() % 8); break;
            // The literal holds ten characters that matter to the framing or to JSON. Index 10 is
            // its terminating zero, so a zero byte is sometimes inserted as well.
            case 2: text.insert(at, 1, "|{}[]\"\\:,0"[random() % 11]); break;
            default: text.resize(at); break;
            }
        }
        // A cut at position 0 leaves nothing, and a zero length is the subject of
        // BadLengthsAreAnsweredWithoutLosingTheStream, so one byte is sent instead.
        if (text.empty()) text = "x";
        const std::string reply = Store().Transact(text);
        ASSERT_FALSE(reply.empty()) << i;
    }
    // The page from before the damage must still be answered, and the maintenance check must still
    // succeed on the data that the damaged requests were aimed at.
    EXPECT_TRUE(page.Call("capabilities").Ok());
    EXPECT_TRUE(Maint("CHECK").Ok());
}

TEST_F(Framing, BadLengthsAreAnsweredWithoutLosingTheStream) {
    // A negative and a zero length carry no bytes; each still gets a reply.
    Store().WriteRaw(offline::EncodeLength(-5));
    EXPECT_EQ(TStoreProcess::Parse(Store().ReadReply()).Code(), "invalid_request");
    Store().WriteRaw(offline::EncodeLength(0));
    EXPECT_EQ(TStoreProcess::Parse(Store().ReadReply()).Code(), "invalid_request");
    // An ordinary call now works only if the store reads the next frame right after the bad
    // length, without waiting for or skipping any bytes.
    TPage page = NewPage();
    EXPECT_TRUE(page.Call("capabilities").Ok());
}

// Puts 60 frames into one buffer and writes it before reading any reply, so a failing request has
// others waiting behind it. The ids n0 to n59 show which request each reply belongs to, errors
// included.
TEST_F(Framing, RepliesComeStrictlyInOrderForPipelinedRequests) {
    const std::string token = NewToken();
    std::string burst;
    for (int i = 0; i < 60; ++i) {
        // Odd requests fail, even ones succeed: order must hold either way.
        const std::string method = i % 2 ? "noSuchMethod" : "capabilities";
        const TJson envelope{{"v", 1}, {"id", "n" + std::to_string(i)}, {"method", method}, {"args", TJson::object()}};
        burst += offline::EncodeFrame(offline::JoinRequest({"RPC", token, "0", "shell", FScope, FOrigin, envelope.dump()}));
    }
    Store().WriteRaw(burst);
    for (int i = 0; i < 60; ++i) {
        const TReply reply = TStoreProcess::Parse(Store().ReadReply());
        EXPECT_EQ(reply.Body["id"], "n" + std::to_string(i));
        EXPECT_EQ(reply.Ok(), i % 2 == 0);
    }
}

TEST_F(Framing, OnlyThePayloadMayHoldBars) {
    TPage page = Enrolled();
    // Bars inside the payload belong to it: text with bars is stored and read back whole.
    TJson args = EnrollArgs();
    // The label even contains text that looks like the start of another request, so splitting at
    // each bar would cut the payload short.
    args["accounts"][0]["label"] = "a|b||c|RPC|x|";
    ASSERT_TRUE(page.Profile("configure", args).Ok());
    EXPECT_EQ(page.Profile("settings").Result()["accounts"][0]["label"], "a|b||c|RPC|x|");
    // A bar in a field before the payload shifts the fields: the request is refused, nothing breaks.
    const TReply shifted = TStoreProcess::Parse(Store().Transact(
        "RPC|" + page.Token + "|x|0|shell|" + FScope + "|" + FOrigin + R"(|{"v":1,"id":"a","method":"capabilities"})"));
    // With the extra x, the scope field reads "shell", the origin field holds the scope, and the
    // payload starts with the origin's address instead of JSON. The expected code is the one for a
    // malformed request, not the one for a bad scope.
    EXPECT_EQ(shifted.Code(), "invalid_request");
    // A word with a bar never becomes a diagnostics code.
    EXPECT_EQ(page.Profile("diagnostic", {{"step", "a|b"}, {"code", "x"}, {"http", 0}}).Code(), "invalid_argument");
    // Plain words are accepted by the same method, which shows that the refusal above was not
    // about the method or the profile.
    EXPECT_TRUE(page.Profile("diagnostic", {{"step", "sync"}, {"code", "network"}, {"http", 0}}).Ok());
}

TEST_F(Framing, ObservationCloseAndLockPacketsAreAnsweredToo) {
    TPage page = Enrolled();
    for (const char* command : {"MEASURE", "TRACE", "PROOF", "CLOSE"}) {
        // One side of the comparison is made a std::string because comparing two char pointers
        // would compare addresses, not text. CLOSE carries no payload; the other three share one.
        const TReply reply = page.Send(command, command == std::string("CLOSE") ? "" : R"({"step":"sync","http":200,"code":"success","ms":5})");
        EXPECT_TRUE(reply.Ok()) << command << reply.Body.dump();
    }
    // LOCK is sent without a page token, in the same shape as a maintenance request. After it the
    // page makes only calls that name no profile.
    const TReply lock = TStoreProcess::Parse(Store().Transact("LOCK||0||" + FScope + "|" + FOrigin + "|"));
    EXPECT_TRUE(lock.Ok());
    // A server reply nested absurdly deep is only ignored.
    const TReply deep = page.Send("PROOF", std::string(200000, '[') + std::string(200000, ']'));
    // Deep nesting is judged by command: in an RPC payload it gives invalid_request, but here the
    // packet still gets a plain success with an empty head.
    EXPECT_TRUE(deep.Ok());
    EXPECT_EQ(deep.Head, "");
    EXPECT_TRUE(page.Call("capabilities").Ok());
}

TEST_F(Framing, ExitsCleanlyWhenInputCloses) {
    TPage page = Enrolled();
    Store().CloseInput();
    // The profile is still open when the input closes, so the exit code 0 also covers ending with
    // work in hand.
    EXPECT_EQ(Store().Wait(10000), 0);
}

TEST_F(Framing, OversizedArgumentsAreRefused) {
    TPage page = Enrolled();
    const TReply reply = page.Profile("position", {{"account", std::string(5000, 'x')}});
    EXPECT_EQ(reply.Code(), "too_large");
    // The step consists of plain letters, so its length is what gets it refused. The code is
    // too_large, not the invalid_argument given for a forbidden character.
    const TReply huge = page.Profile("diagnostic", {{"step", std::string(100, 'a')}, {"code", "x"}});
    EXPECT_EQ(huge.Code(), "too_large");
}

}  // namespace
}  // namespace lorivan::store::test
