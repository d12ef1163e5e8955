// The synchronisation endpoint of the real lorivan-webmail process over HTTPS: every
// action, identity and CSRF rules, cursors, operations and bad input.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/webmail/WebmailProcess.h"

namespace lorivan::webmail::test {
namespace {

using nlohmann::json;

// The full listing test expects exactly 500 messages from these folders, so leaving out one that
// holds mail breaks its totals.
const std::vector<std::string> kMainFolders = {"f-inbox", "f-projekty", "f-2024", "f-sent", "f-drafts", "f-trash",
                                               "f-junk", "f-skoda", "f-faktury", "f-archiv-2023", "f-klient-a"};

// Each test gets its own server process and a logged-in client, so mutations made through the
// control endpoint cannot reach another test. Tests that need other server options start their own
// process instead.
class SyncEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.Login());
        ASSERT_EQ(client.Session().Status, 200);
        // The token comes from the session reply. Without it, later calls would fail with csrf and
        // hide what a test is about.
        ASSERT_FALSE(client.Csrf.empty());
    }

    // Asks for one page and returns its JSON. A wrong status is recorded but does not stop the
    // test, so callers still get whatever was parsed. With `days` at 0 the listing has no age
    // limit.
    json Page(const std::string& account, const std::vector<std::string>& folders, const std::string& cursor = "",
              int limit = 100, int days = 0) {
        json body = {{"account_id", account}, {"folder_ids", folders}, {"days", days}, {"limit", limit},
                     {"counts", true}};
        // The first request leaves the field out instead of sending an empty cursor, and so starts
        // a new listing.
        if (!cursor.empty()) body["cursor"] = cursor;
        TReply reply = client.Call("sync", body);
        EXPECT_EQ(reply.Status, 200) << reply.Body;
        return reply.Json;
    }

    // Pages until has_more is false; returns every page.
    std::vector<json> PageAll(const std::string& account, const std::vector<std::string>& folders, std::string& cursor,
                              int limit = 100, int days = 0) {
        std::vector<json> pages;
        // The bound ends the test if a faulty server keeps saying that there is more.
        for (int guard = 0; guard < 1000; ++guard) {
            json page = Page(account, folders, cursor, limit, days);
            pages.push_back(page);
            // `cursor` is both input and output: it is left at the last page's next_cursor, which
            // callers then use to ask for the changes since this listing.
            cursor = page.value("next_cursor", "");
            if (!page.value("has_more", false)) break;
        }
        return pages;
    }

    TWebmailProcess server;
    TMailClient client{server};
};

// Checks what success and failure replies have in common. The ASSERT returns from this helper
// only, so the calling test goes on after it.
void ExpectEnvelope(const TReply& reply, bool ok) {
    ASSERT_TRUE(reply.Json.is_object()) << reply.Status << " " << reply.Body;
    EXPECT_EQ(reply.Json.value("v", 0), 1);
    // The default is the opposite of what is expected, so a missing field fails as well.
    EXPECT_EQ(reply.Json.value("ok", !ok), ok);
    EXPECT_EQ(reply.Header("Content-Type").rfind("application/json", 0), 0u);
}

TEST_F(SyncEndpointTest, SessionReportsIdentityAndAStableCsrfToken) {
    TReply reply = client.Session();
    ExpectEnvelope(reply, true);
    EXPECT_EQ(reply.Json["tenant_id"], "vantorelle");
    EXPECT_EQ(reply.Json["user_id"], "u1001");
    EXPECT_EQ(reply.Json["csrf"], client.Csrf);
    EXPECT_EQ(client.Csrf.size(), 43u);

    // A second login on the same server shows that identity and token belong to the session, not
    // to the process.
    TMailClient other(server);
    ASSERT_TRUE(other.Login("kolega"));
    TReply second = other.Session();
    EXPECT_EQ(second.Json["user_id"], "u1002");
    EXPECT_NE(other.Csrf, client.Csrf);
}

TEST_F(SyncEndpointTest, RequestsWithoutLoginCsrfOrTheRightIdentityAreRefused) {
    struct TCase {
        const char* Name;
        // Each row sends its own request when the loop reaches it. Rows that alter the token work
        // on a copy of the client, so the shared one stays valid for the rows after them.
        std::function<TReply()> Send;
        int Status;
        const char* Code;
    };
    // Several rows also pin the order of the checks, because the code returned is that of the
    // first check that fails. An account of another user is answered as unknown, 404, while a
    // revoked account of one's own gets 403.
    const std::vector<TCase> cases = {
        {"no session", [&] { TMailClient anonymous(server); return anonymous.Call("info", json::object()); }, 401,
         "session_expired"},
        {"no csrf", [&] { TMailClient c = client; c.Csrf.clear(); return c.Call("info", json::object()); }, 403, "csrf"},
        {"wrong csrf", [&] {
             // Always a different token: its first character is changed to another one.
             TMailClient c = client;
             c.Csrf[0] = c.Csrf[0] == 'x' ? 'y' : 'x';
             EXPECT_NE(c.Csrf, client.Csrf);
             return c.Call("info", json::object());
         },
         403, "csrf"},
        {"other user", [&] { return client.Call("info", {{"user_id", "u1002"}}); }, 409, "identity_changed"},
        {"other tenant", [&] { return client.Call("info", {{"tenant_id", "jiny"}}); }, 409, "identity_changed"},
        {"identity missing", [&] { return client.Call("info", json::object(), false); }, 400, "bad_request"},
        {"foreign origin",
         [&] {
             // The body has no tenant or user, which alone would give 400 as in the row above.
             // Getting 403 shows that the origin is checked before the identity.
             return client.PostRaw(SyncPath("info"), json{{"v", 1}}.dump(),
                                   {{"X-Lorivan-Offline", "1"}, {"Cookie", client.Cookie}, {"X-CSRF-Token", client.Csrf},
                                    {"Origin", "https://evil.example"}});
         },
         403, "csrf"},
        {"offline header missing",
         [&] {
             // The cookie is valid and only the X-Lorivan-Offline header is left out, so the
             // refusal comes from that header.
             return client.PostRaw(SyncPath("session"), json{{"v", 1}}.dump(), {{"Cookie", client.Cookie}});
         },
         400, "bad_request"},
        {"other user's account", [&] { return client.Call("sync", {{"account_id", "b1"}, {"folder_ids", {"f-inbox"}}}); },
         404, "unknown_account"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReply reply = c.Send();
        EXPECT_EQ(reply.Status, c.Status) << reply.Body;
        ExpectEnvelope(reply, false);
        EXPECT_EQ(reply.Json.value("code", ""), c.Code);
        // A refusal names the logged-in user; without a login there is none to name.
        EXPECT_EQ(reply.Json.value("user_id", ""), c.Status == 401 ? "" : "u1001");
    }
    // A refusal for a known session names that session's identity.
    TReply mismatch = client.Call("info", {{"user_id", "u1002"}});
    EXPECT_EQ(mismatch.Json["user_id"], "u1001");
}

TEST_F(SyncEndpointTest, BadInputGetsAFailureReplyNeverACrash) {
    // Login, token and offline header are all correct here, so each failure must come from the
    // path or the body.
    const httplib::Headers headers = {{"X-Lorivan-Offline", "1"}, {"Cookie", client.Cookie}, {"X-CSRF-Token", client.Csrf}};
    struct TCase {
        const char* Name;
        std::string Path;
        std::string Body;
        int Status;
        const char* Code;
    };
    // The bodies are written out by hand because Call takes ready JSON and could not send
    // malformed text. Rows that test a later field carry the right identity, or they would already
    // fail on that. The two unknown_action rows send an empty object, which shows that the action
    // is looked up before the identity is checked.
    const std::vector<TCase> cases = {
        {"malformed JSON", SyncPath("info"), "{\"v\":1,", 400, "bad_request"},
        {"not an object", SyncPath("info"), "[1,2]", 400, "bad_request"},
        {"version 2", SyncPath("info"), R"({"v":2,"tenant_id":"vantorelle","user_id":"u1001"})", 400, "bad_request"},
        {"unknown action", SyncPath("delete_everything"), "{}", 404, "unknown_action"},
        {"no action", "/ps/ajax-email-klient-lorivan", "{}", 404, "unknown_action"},
        {"oversize body", SyncPath("info"), "{\"v\":1,\"x\":\"" + std::string(4300000, 'a') + "\"}", 413, "too_large"},
        {"limit out of range", SyncPath("sync"),
         R"({"v":1,"tenant_id":"vantorelle","user_id":"u1001","account_id":"a1","folder_ids":["f-inbox"],"limit":0})", 400,
         "bad_request"},
        {"folder_ids not a list", SyncPath("sync"),
         R"({"v":1,"tenant_id":"vantorelle","user_id":"u1001","account_id":"a1","folder_ids":"f-inbox"})", 400, "bad_request"},
        {"unknown folder", SyncPath("sync"),
         R"({"v":1,"tenant_id":"vantorelle","user_id":"u1001","account_id":"a1","folder_ids":["f-nic"]})", 409,
         "folder_changed"},
        {"account id of wrong type", SyncPath("status"),
         R"({"v":1,"tenant_id":"vantorelle","user_id":"u1001","account_id":7,"op_id":"x"})", 400, "bad_request"},
        {"operations not a list", SyncPath("apply"),
         R"({"v":1,"tenant_id":"vantorelle","user_id":"u1001","account_id":"a1","operations":{}})", 400, "bad_request"},
        {"upload without multipart", SyncPath("upload"), R"({"v":1})", 400, "bad_request"},
        {"content without revision", SyncPath("content"),
         R"({"v":1,"tenant_id":"vantorelle","user_id":"u1001","account_id":"a1","message_id":"m1"})", 400, "bad_request"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TReply reply = client.PostRaw(c.Path, c.Body, headers);
        // The oversize and similar replies are cut to 300 characters in the failure message to
        // keep the log readable.
        EXPECT_EQ(reply.Status, c.Status) << reply.Body.substr(0, 300);
        ExpectEnvelope(reply, false);
        EXPECT_EQ(reply.Json.value("code", ""), c.Code);
        // The logged-in user is named on every failure the handler answers.
        EXPECT_EQ(reply.Json.value("user_id", ""), "u1001");
    }
    // The same path with GET is refused for its method, with 405, although the action exists.
    TReply get = client.Get(SyncPath("info"));
    EXPECT_EQ(get.Status, 405);
    EXPECT_EQ(get.Json.value("code", ""), "method_not_allowed");
    // Still serving afterwards.
    EXPECT_EQ(client.Call("info", json::object()).Status, 200);
}

TEST_F(SyncEndpointTest, UploadsOverTheBodyLimitAreRefusedAsInvalidFiles) {
    // 67,108,864 is 64 MiB, and with 2 MiB more the upload has 69,206,016 bytes. The digest is
    // wrong too, but that would give 422, so the 413 shows that the size is judged first.
    const std::string huge(67108864 + 2 * 1048576, 'x');
    TReply reply = client.Upload("a1", Sha256Hex("x"), huge);
    EXPECT_EQ(reply.Status, 413);
    ExpectEnvelope(reply, false);
    EXPECT_EQ(reply.Json.value("code", ""), "invalid_file");
    // The connection must be usable again after the large refused body.
    EXPECT_EQ(client.Call("info", json::object()).Status, 200);
}

TEST_F(SyncEndpointTest, InfoListsAccountsWithRightsFoldersAndDesktopData) {
    TReply reply = client.Call("info", json::object());
    ExpectEnvelope(reply, true);
    // This refers into `reply`, which therefore has to outlive every use of it, down to the last
    // comparison.
    const json& accounts = reply.Json["accounts"];
    ASSERT_EQ(accounts.size(), 3u);
    std::map<std::string, json> byId;
    // Accounts and folders are looked up by id, so the test does not depend on their order in the
    // reply.
    for (const json& a : accounts) byId[a["id"]] = a;
    EXPECT_TRUE(byId.at("a1")["write"].get<bool>());
    EXPECT_FALSE(byId.at("a3")["write"].get<bool>());
    std::map<std::string, json> folders;
    std::set<std::string> ids;
    for (const json& f : byId.at("a1")["folders"]) {
        folders[f["id"]] = f;
        // insert reports false in `second` for an id that is already there; the map above would
        // silently overwrite the earlier folder.
        EXPECT_TRUE(ids.insert(f["id"]).second) << "duplicate folder id";
    }
    EXPECT_EQ(folders.at("f-inbox")["name"], "INBOX");
    EXPECT_EQ(folders.at("f-inbox")["role"], "\\Inbox");
    EXPECT_EQ(folders.at("f-projekty")["name"], "INBOX/Projekty");
    // The prefix INBOX/ in a folder's name does not make it a child. Nesting comes from parent_id
    // alone, as with f-2024.
    EXPECT_FALSE(folders.at("f-projekty").contains("parent_id"));
    EXPECT_EQ(folders.at("f-2024")["parent_id"], "f-projekty");
    // `name` is the IMAP name in modified UTF-7, and `label` is the readable text for the same
    // folder.
    EXPECT_EQ(folders.at("f-skoda")["name"], "&AWA-koda");
    EXPECT_EQ(folders.at("f-skoda")["label"], "Škoda");
    EXPECT_EQ(folders.at("f-faktury")["name"], "Faktury &- &APoBDQ-ty");
    // A parent may also be a group: g-klienti is not a folder but an entry in the account's
    // desktop groups, checked below.
    EXPECT_EQ(folders.at("f-klient-a")["parent_id"], "g-klienti");
    EXPECT_EQ(byId.at("a1")["desktop"]["groups"][0]["id"], "g-klienti");
    EXPECT_EQ(byId.at("a2")["desktop"]["htmlDrafts"], 0);
    // The list is stable between calls: nothing in it moves with the mail.
    EXPECT_EQ(client.Call("info", json::object()).Json["accounts"], accounts);
}

// Reads account a1 from an empty cursor to the end, then asks once more with the final cursor.
TEST_F(SyncEndpointTest, FullListingReturnsEveryMessageOnceThenAnEmptyDelta) {
    std::string cursor;
    std::vector<json> pages = PageAll("a1", kMainFolders, cursor, 100);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const json& page = pages[i];
        EXPECT_EQ(page["account_id"], "a1");
        EXPECT_TRUE(page["initial"].get<bool>());
        EXPECT_LE(page["upserts"].size(), 100u);
        // With five pages this expects true for indexes 0 to 3 and false for 4.
        EXPECT_EQ(page["has_more"].get<bool>(), i + 1 < pages.size());
        // A message repeated on a later page would fail to insert, so together with the total of
        // 500 this shows that none is missing and none comes twice.
        for (const json& m : page["upserts"]) EXPECT_TRUE(ids.insert(m["id"]).second) << m["id"];
    }
    EXPECT_EQ(ids.size(), 500u);
    // 500 messages at 100 a page fill five pages exactly, so the fifth must end the listing by
    // itself without an empty sixth.
    EXPECT_EQ(pages.size(), 5u);
    long long total = 0;
    // The folder counts are a second source for the same total, independent of the messages
    // listed.
    for (const json& c : pages.back()["counts"]) total += c["total"].get<long long>();
    EXPECT_EQ(total, 500);

    // The last cursor of a full listing now asks for changes. Nothing has changed, yet the reply
    // still brings a cursor for the next request.
    json delta = Page("a1", kMainFolders, cursor);
    EXPECT_FALSE(delta["initial"].get<bool>());
    EXPECT_FALSE(delta["has_more"].get<bool>());
    EXPECT_TRUE(delta["upserts"].empty());
    EXPECT_TRUE(delta["removed"].empty());
    EXPECT_FALSE(delta["next_cursor"].get<std::string>().empty());
}

// Checks the JSON type of each field first, then exact values on two messages of the generated
// inbox.
TEST_F(SyncEndpointTest, MessagesCarryEveryFieldTheStoreRelies) {
    json page = Page("a2", {"f-inbox"}, "", 10);
    ASSERT_FALSE(page["upserts"].empty());
    for (const json& m : page["upserts"]) {
        for (const char* key : {"id", "account_id", "folder_id", "revision", "body_revision", "subject", "name", "sender",
                                "reply_to", "to", "cc", "date", "preview"})
            EXPECT_TRUE(m[key].is_string()) << key;
        for (const char* key : {"read", "starred", "answered", "pinned", "sender_verified", "has_html"})
            EXPECT_TRUE(m[key].is_boolean()) << key;
        EXPECT_TRUE(m["bytes"].is_number_integer());
        EXPECT_TRUE(m["labels"].is_array());
        for (const json& a : m["attachments"]) {
            EXPECT_TRUE(a["bytes"].is_number_integer());
            // The download URL joins message and attachment ids with an underscore, as in m0_p3,
            // so an attachment id must not contain one.
            EXPECT_EQ(a["id"].get<std::string>().find('_'), std::string::npos);
        }
    }
    const json& sizes = page["upserts"][0];
    std::vector<long long> bytes;
    for (const json& a : sizes["attachments"]) bytes.push_back(a["bytes"]);
    // The first message carries files at the edges: empty, a single byte, and 98,304 bytes next to
    // one byte more. Other tests rely on this order, since p2 is the 1-byte file and p5 the
    // 1,048,576-byte one.
    EXPECT_EQ(bytes, (std::vector<long long>{0, 1, 98304, 98305, 1048576, 5000000}));
    const json& inlineImages = page["upserts"][2];
    EXPECT_TRUE(inlineImages["attachments"][0]["inline"].get<bool>());
    // The content id keeps its angle brackets, so a client matching it against a cid: link in the
    // HTML has to strip them.
    EXPECT_EQ(inlineImages["attachments"][0]["cid"], "<img1.m2@lorivan>");
}

TEST_F(SyncEndpointTest, DaysLimitTheListingToRecentMessages) {
    // The two listings need separate cursors, because a cursor is valid only for the `days` value
    // it was issued for.
    std::string all, recent;
    std::size_t allCount = 0, recentCount = 0;
    for (const json& page : PageAll("a1", {"f-inbox"}, all)) allCount += page["upserts"].size();
    const auto now = std::chrono::system_clock::now();
    for (const json& page : PageAll("a1", {"f-inbox"}, recent, 100, 30)) {
        for (const json& m : page["upserts"]) {
            std::tm tm{};
            strptime(m["date"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
            // The date is in UTC, so timegm converts it; mktime would read it as local time and
            // shift it by the zone's offset.
            const auto date = std::chrono::system_clock::from_time_t(timegm(&tm));
            // 30 days are 720 hours, and the limit of 721 leaves an hour for boundary and timing
            // differences.
            EXPECT_LT(now - date, std::chrono::hours(24 * 30 + 1));
            ++recentCount;
        }
    }
    EXPECT_GT(recentCount, 0u);
    // Together with the check above, this fails both when the limit is ignored and when it drops
    // every message.
    EXPECT_LT(recentCount, allCount);
}

TEST_F(SyncEndpointTest, DeltaPagesCarryChangesAndRemovals) {
    std::string cursor;
    // The pages are not needed, only the cursor, which marks the state before the changes below.
    PageAll("a1", {"f-inbox", "f-projekty"}, cursor);
    json first = Page("a1", {"f-inbox"}, "", 2);
    // Two different messages are taken so that the flag change and the move cannot merge into one
    // entry.
    const std::string flagged = first["upserts"][0]["id"], moved = first["upserts"][1]["id"];
    server.Control("POST", "/mutate", {{"op", "set_flags"}, {"account", "a1"}, {"id", flagged}, {"starred", true}});
    server.Control("POST", "/mutate", {{"op", "move"}, {"account", "a1"}, {"id", moved}, {"folder", "f-trash"}});
    json added = server.Control("POST", "/mutate", {{"op", "add_message"}, {"account", "a1"}, {"folder", "f-projekty"},
                                                    {"subject", "Nová zpráva"}});
    // This message appears and disappears between two syncs. The client has never seen it, but it
    // must still be reported as removed.
    server.Control("POST", "/mutate", {{"op", "remove"}, {"account", "a1"}, {"id", added["id"]}});
    // No folder is given, and the message is expected in this listing, so the default must be one
    // of the two folders asked for.
    json added2 = server.Control("POST", "/mutate", {{"op", "add_message"}, {"account", "a1"}, {"subject", "Druhá"}});

    json delta = Page("a1", {"f-inbox", "f-projekty"}, cursor);
    EXPECT_FALSE(delta["initial"].get<bool>());
    std::map<std::string, json> upserts;
    for (const json& m : delta["upserts"]) upserts[m["id"]] = m;
    std::set<std::string> removed(delta["removed"].begin(), delta["removed"].end());
    ASSERT_TRUE(upserts.count(flagged));
    EXPECT_TRUE(upserts[flagged]["starred"].get<bool>());
    EXPECT_NE(upserts[flagged]["revision"], first["upserts"][0]["revision"]);
    // The move went to f-trash, which is not among the folders asked for, so for this listing it
    // counts as a removal.
    EXPECT_TRUE(removed.count(moved));
    EXPECT_TRUE(removed.count(added["id"]));
    EXPECT_TRUE(upserts.count(added2["id"]));
    // Five mutations give four entries, since adding and removing the same message leaves one: two
    // upserts, the flagged and the second added message, and two removals.
    EXPECT_EQ(upserts.size() + removed.size(), 4u);

    // A small page size splits the same changes over several pages.
    std::string small = cursor;
    std::size_t seen = 0;
    // Paging starts again from the same earlier cursor, on a copy, so using a cursor once must not
    // spend it.
    for (const json& page : PageAll("a1", {"f-inbox", "f-projekty"}, small, 1))
        seen += page["upserts"].size() + page["removed"].size();
    EXPECT_EQ(seen, 4u);
}

// Every refusal has the same status and code, so a client needs one reaction: to start the listing
// again without a cursor.
TEST_F(SyncEndpointTest, CursorsExpireWhenTamperedForeignOrCompacted) {
    json page = Page("a1", {"f-inbox"}, "", 10);
    const std::string cursor = page["next_cursor"];
    auto expect410 = [&](const json& body, const char* why) {
        SCOPED_TRACE(why);
        TReply reply = client.Call("sync", body);
        EXPECT_EQ(reply.Status, 410);
        EXPECT_EQ(reply.Json.value("code", ""), "cursor_expired");
        EXPECT_EQ(reply.Json.value("account_id", ""), "a1");
    };
    std::string tampered = cursor;
    // Picks a character that differs from the present one: 1 becomes 2, and anything else becomes
    // 1. The text is thus changed whatever the cursor holds.
    tampered[4] = tampered[4] == '1' ? '2' : '1';
    expect410({{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"cursor", tampered}}, "tampered");
    // The cursor itself is genuine in this row and the next. It is refused because it belongs to
    // the folders and days of its own listing.
    expect410({{"account_id", "a1"}, {"folder_ids", {"f-inbox", "f-sent"}}, {"cursor", cursor}}, "other folders");
    expect410({{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"days", 7}, {"cursor", cursor}}, "other days");
    expect410({{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"cursor", "garbage"}}, "garbage");
    // The untouched cursor with its original folders still works, so the refusals above came from
    // the changes and did not use it up. It also shows that the final 410 is caused by
    // expire_cursors alone.
    EXPECT_EQ(client.Call("sync", {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"cursor", cursor}}).Status, 200);
    server.Control("POST", "/mutate", {{"op", "expire_cursors"}});
    expect410({{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"cursor", cursor}}, "compacted");
}

TEST(SyncCursorLifetime, CursorsOlderThanTheLifetimeExpire) {
    // The lifetime is a start option, so this test runs its own process instead of using the
    // fixture.
    TWebmailProcess server({"--cursor-ttl", "1"});
    TMailClient client(server);
    ASSERT_TRUE(client.Login());
    client.Session();
    TReply first = client.Call("sync", {{"account_id", "a2"}, {"folder_ids", {"f-inbox"}}, {"limit", 1}});
    ASSERT_EQ(first.Status, 200);
    // 2.2 seconds exceed the lifetime of 1 even if ages are counted in whole seconds: a cursor
    // issued at 10.0 is checked at 12.2, an age of 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    TReply late = client.Call("sync", {{"account_id", "a2"}, {"folder_ids", {"f-inbox"}}, {"cursor", first.Json["next_cursor"]}});
    EXPECT_EQ(late.Status, 410);
    EXPECT_EQ(late.Json.value("code", ""), "cursor_expired");
}

TEST_F(SyncEndpointTest, BodiesFollowTheirRevision) {
    json page = Page("a2", {"f-inbox"}, "", 10);
    // The second message of the inbox is the one made with active HTML content.
    const json& hostile = page["upserts"][1];
    TReply body = client.Call("content", {{"account_id", "a2"}, {"message_id", hostile["id"]},
                                          {"body_revision", hostile["body_revision"]}});
    ExpectEnvelope(body, true);
    EXPECT_EQ(body.Json["body_revision"], hostile["body_revision"]);
    // The script and the event handler reach the client as they are, so cleaning the HTML is left
    // to whoever displays it.
    EXPECT_NE(body.Json["html"].get<std::string>().find("<script>"), std::string::npos);
    EXPECT_NE(body.Json["html"].get<std::string>().find("onerror="), std::string::npos);
    EXPECT_FALSE(body.Json["text"].get<std::string>().empty());

    server.Control("POST", "/mutate", {{"op", "edit_body"}, {"account", "a2"}, {"id", hostile["id"]}});
    // The old revision must fail with 409 rather than return the new text, or a client would store
    // the new body under the old revision.
    TReply stale = client.Call("content", {{"account_id", "a2"}, {"message_id", hostile["id"]},
                                           {"body_revision", hostile["body_revision"]}});
    EXPECT_EQ(stale.Status, 409);
    EXPECT_EQ(stale.Json.value("code", ""), "content_changed");
    TReply gone = client.Call("content", {{"account_id", "a2"}, {"message_id", "m999999"}, {"body_revision", "b1"}});
    // An unknown message is 404 and not the 409 of a stale revision, so a client can tell a
    // message that is gone from one that has changed.
    EXPECT_EQ(gone.Status, 404);
    EXPECT_EQ(gone.Json.value("code", ""), "message_missing");
}

TEST_F(SyncEndpointTest, FilesStreamWithDigestSizeAndRevisionHeaders) {
    json page = Page("a2", {"f-inbox"}, "", 4);
    // Index 1 is left out because it is the HTML message that the body test covers. Index 3 is the
    // last one that a limit of 4 returns.
    for (int index : {0, 2, 3}) {
        const json& m = page["upserts"][index];
        for (const json& a : m["attachments"]) {
            SCOPED_TRACE(a["name"].get<std::string>());
            TReply file = client.Call("content", {{"account_id", "a2"}, {"message_id", m["id"]},
                                                  {"body_revision", m["body_revision"]}, {"attachment_id", a["id"]}});
            ASSERT_EQ(file.Status, 200);
            EXPECT_EQ(file.Header("Content-Type"), "application/octet-stream");
            // The size promised in the listing, the header and the bytes received must all agree,
            // also for the empty file.
            EXPECT_EQ(file.Body.size(), a["bytes"].get<std::size_t>());
            EXPECT_EQ(file.Header("X-LV-Bytes"), std::to_string(file.Body.size()));
            EXPECT_EQ(file.Header("X-LV-SHA256"), Sha256Hex(file.Body));
            EXPECT_EQ(file.Header("X-LV-Revision"), m["body_revision"]);
            if (a["type"] == "image/png") {
                // The first byte of a PNG file is not a letter, so the comparison starts at the
                // second.
                EXPECT_EQ(file.Body.substr(1, 3), "PNG");
            }
            if (a["type"] == "application/pdf") {
                EXPECT_EQ(file.Body.substr(0, 5), "%PDF-");
            }
        }
    }
    const json& m = page["upserts"][0];
    // Message and revision are valid here, which leaves the attachment id as the only cause of the
    // 404.
    TReply missing = client.Call("content", {{"account_id", "a2"}, {"message_id", m["id"]},
                                             {"body_revision", m["body_revision"]}, {"attachment_id", "p99"}});
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(missing.Json.value("code", ""), "file_missing");
}

TEST_F(SyncEndpointTest, DraftsPageAndDownloadWithTheirFiles) {
    std::vector<json> items;
    std::string after;
    for (int guard = 0; guard < 10; ++guard) {
        // Drafts are paged with after and next_after instead of a cursor and has_more. The limit
        // of 1 forces a page for each of the three drafts.
        json body = {{"account_id", "a1"}, {"collection", "drafts"}, {"limit", 1}};
        if (!after.empty()) body["after"] = after;
        TReply page = client.Call("sync", body);
        ASSERT_EQ(page.Status, 200) << page.Body;
        EXPECT_EQ(page.Json["account_id"], "a1");
        for (const json& item : page.Json["items"]) items.push_back(item);
        // The end is marked by the absence of next_after, not by an empty value.
        if (!page.Json.contains("next_after")) break;
        after = page.Json["next_after"];
    }
    ASSERT_EQ(items.size(), 3u);
    for (const json& item : items) {
        SCOPED_TRACE(item["draft_id"].get<std::string>());
        // A draft is fetched by draft_id with base_revision, where a message uses message_id with
        // body_revision.
        TReply draft = client.Call("content", {{"account_id", "a1"}, {"draft_id", item["draft_id"]},
                                               {"base_revision", item["revision"]}});
        ASSERT_EQ(draft.Status, 200);
        const json& d = draft.Json["draft"];
        EXPECT_EQ(d["account_id"], "a1");
        EXPECT_EQ(d["draft_id"], item["draft_id"]);
        EXPECT_EQ(d["revision"], item["revision"]);
        for (const json& f : d["files"]) {
            TReply file = client.Call("content", {{"account_id", "a1"}, {"draft_id", d["draft_id"]},
                                                  {"base_revision", d["revision"]}, {"attachment_id", f["id"]}});
            ASSERT_EQ(file.Status, 200);
            EXPECT_EQ(file.Header("X-LV-SHA256"), f["sha256"]);
            EXPECT_EQ(file.Header("X-LV-Bytes"), std::to_string(f["bytes"].get<long long>()));
            EXPECT_EQ(file.Header("X-LV-Revision"), d["revision"]);
            // The draft's own record, the header and a digest computed from the received bytes
            // must all be equal.
            EXPECT_EQ(Sha256Hex(file.Body), f["sha256"]);
        }
    }
    server.Control("POST", "/mutate", {{"op", "edit_draft"}, {"account", "a1"}, {"draft_id", items[0]["draft_id"]}});
    // The revision is the one from the listing above, which the edit has just made stale.
    TReply stale = client.Call("content", {{"account_id", "a1"}, {"draft_id", items[0]["draft_id"]},
                                           {"base_revision", items[0]["revision"]}});
    EXPECT_EQ(stale.Status, 409);
    EXPECT_EQ(stale.Json.value("code", ""), "content_changed");
}

// Follows one flag change through apply, repetition, conflict and status. Operations fail inside
// their own result entry, not through the status of the whole reply.
TEST_F(SyncEndpointTest, FlagOperationsApplyOnceAndReportConflicts) {
    json m = Page("a1", {"f-inbox"}, "", 1)["upserts"][0];
    // The value is the opposite of the present one, so the operation is a real change whichever
    // state the message starts in.
    json op = {{"op_id", "op-1"}, {"kind", "set_read"}, {"message_id", m["id"]}, {"base_revision", m["revision"]},
               {"value", !m["read"].get<bool>()}};
    TReply applied = client.Call("apply", {{"account_id", "a1"}, {"operations", {op}}});
    ASSERT_EQ(applied.Status, 200) << applied.Body;
    // `r` refers into `applied`, which has to stay alive and unchanged for the comparisons that
    // follow.
    const json& r = applied.Json["results"][0];
    EXPECT_EQ(r["op_id"], "op-1");
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(r["state"], "applied");
    EXPECT_EQ(r["message"]["read"], !m["read"].get<bool>());
    EXPECT_NE(r["revision"], m["revision"]);

    TReply repeat = client.Call("apply", {{"account_id", "a1"}, {"operations", {op}}});
    // The same op_id returns the first result word for word, so a client that lost the reply can
    // send the operation again. The counter of 1 below shows that it was not carried out twice.
    EXPECT_EQ(repeat.Json["results"][0], r);
    EXPECT_EQ(server.Control("GET", "/state")["mail"]["accounts"]["a1"]["changes"], 1);

    json stale = op;
    // A new op_id is needed, otherwise the stored result of op-1 would come back. The copied
    // base_revision is now out of date, which causes the conflict.
    stale["op_id"] = "op-2";
    stale["kind"] = "set_starred";
    stale["value"] = true;
    TReply conflict = client.Call("apply", {{"account_id", "a1"}, {"operations", {stale}}});
    EXPECT_EQ(conflict.Json["results"][0]["state"], "conflict");
    EXPECT_EQ(conflict.Json["results"][0]["code"], "conflict");
    EXPECT_FALSE(conflict.Json["results"][0]["ok"].get<bool>());
    // The conflict brings the message as it is now, so a client can rebase without another sync.
    EXPECT_EQ(conflict.Json["results"][0]["message"]["revision"], r["revision"]);

    TReply status = client.Call("status", {{"account_id", "a1"}, {"op_id", "op-1"}});
    EXPECT_EQ(status.Json["result"], r);
    TReply unknown = client.Call("status", {{"account_id", "a1"}, {"op_id", "never"}});
    // An operation that was never received is answered as unknown, which tells a client that it
    // has to send it.
    EXPECT_EQ(unknown.Json["result"]["state"], "unknown");

    json readOnly = Page("a3", {"f-inbox"}, "", 1)["upserts"][0];
    TReply refused = client.Call("apply", {{"account_id", "a3"},
                                           {"operations", {{{"op_id", "op-3"}, {"kind", "set_read"},
                                                            {"message_id", readOnly["id"]},
                                                            {"base_revision", readOnly["revision"]}, {"value", true}}}}});
    EXPECT_EQ(refused.Json["results"][0]["code"], "read_only");
    EXPECT_EQ(refused.Json["results"][0]["state"], "failed");
}

// Takes a draft with one file from the missing upload to the sent message. Uploads fail through
// the HTTP status, operations through their result entry.
TEST_F(SyncEndpointTest, DraftOperationsNeedUploadsAndMoveThroughSendStates) {
    const std::string bytes = "obsah přílohy";
    // Size and digest are taken over the UTF-8 bytes: the 13 characters make 15 bytes, because ř
    // and í take two each.
    const std::string sha = Sha256Hex(bytes);
    json save = {{"op_id", "save-1"}, {"kind", "save_draft"},
                 {"draft", {{"to", "petra.dvorakova@firma.example"}, {"subject", "Nový koncept"}, {"text", "Ahoj"}}},
                 {"files", {{{"name", "a.txt"}, {"bytes", bytes.size()}, {"sha256", sha}, {"type", "text/plain"}}}}};
    TReply blocked = client.Call("apply", {{"account_id", "a1"}, {"operations", {save}}});
    // The operation names the file only by its digest, so the content has to be uploaded before
    // the save can succeed.
    EXPECT_EQ(blocked.Json["results"][0]["code"], "upload_required");
    EXPECT_FALSE(blocked.Json["results"][0]["ok"].get<bool>());

    TReply wrongDigest = client.Upload("a1", Sha256Hex("jiné"), bytes);
    EXPECT_EQ(wrongDigest.Status, 422);
    EXPECT_EQ(wrongDigest.Json.value("code", ""), "invalid_file");
    // The file is one byte over a2's limit of 10,485,760, and its digest is correct, so only the
    // size can be the reason.
    TReply tooLarge = client.Upload("a2", Sha256Hex(std::string(10485761, 'x')), std::string(10485761, 'x'));
    EXPECT_EQ(tooLarge.Status, 413);
    EXPECT_EQ(tooLarge.Json.value("code", ""), "invalid_file");
    TReply readOnly = client.Upload("a3", sha, bytes);
    EXPECT_EQ(readOnly.Status, 403);
    EXPECT_EQ(readOnly.Json.value("code", ""), "read_only");
    TReply uploaded = client.Upload("a1", sha, bytes);
    ASSERT_EQ(uploaded.Status, 200) << uploaded.Body;
    EXPECT_EQ(uploaded.Json["sha256"], sha);
    EXPECT_EQ(uploaded.Json["bytes"], bytes.size());

    // This is the same operation with the same op_id as the blocked one. It now succeeds, so
    // upload_required is not kept as a final result the way an applied one is.
    TReply saved = client.Call("apply", {{"account_id", "a1"}, {"operations", {save}}});
    const json& s = saved.Json["results"][0];
    ASSERT_TRUE(s["ok"].get<bool>()) << saved.Body;
    EXPECT_EQ(s["state"], "saved");
    const std::string draftId = s["draft_id"];
    TReply draft = client.Call("content", {{"account_id", "a1"}, {"draft_id", draftId}, {"base_revision", s["revision"]}});
    EXPECT_EQ(draft.Json["draft"]["files"][0]["sha256"], sha);

    server.Control("POST", "/mutate", {{"op", "draft_busy"}, {"account", "a1"}, {"draft_id", draftId}, {"busy", true}});
    json send = {{"op_id", "send-1"}, {"kind", "send"}, {"send_id", "s-1"},
                 {"draft", {{"draft_id", draftId}, {"base_revision", s["revision"]}, {"to", "petra.dvorakova@firma.example"},
                            {"subject", "Nový koncept"}, {"text", "Ahoj"}}},
                 {"files", {{{"name", "a.txt"}, {"bytes", bytes.size()}, {"sha256", sha}}}}};
    TReply busy = client.Call("apply", {{"account_id", "a1"}, {"operations", {send}}});
    // Like upload_required, a busy draft does not settle the operation: the identical send is
    // accepted below once the draft is free.
    EXPECT_EQ(busy.Json["results"][0]["code"], "draft_busy");
    server.Control("POST", "/mutate", {{"op", "draft_busy"}, {"account", "a1"}, {"draft_id", draftId}, {"busy", false}});

    TReply queued = client.Call("apply", {{"account_id", "a1"}, {"operations", {send}}});
    EXPECT_EQ(queued.Json["results"][0]["state"], "queued");
    EXPECT_EQ(queued.Json["results"][0]["send_id"], "s-1");
    // The result carries only its own fields, also when the same operation is applied again.
    const std::set<std::string> resultFields = {"op_id", "ok", "state", "code", "send_id", "draft_id"};
    // The second reply comes from sending the queued operation again, before any status call has
    // moved it on.
    for (const TReply& reply : {queued, client.Call("apply", {{"account_id", "a1"}, {"operations", {send}}})}) {
        ASSERT_EQ(reply.Json["results"].size(), 1u);
        for (const auto& [key, value] : reply.Json["results"][0].items()) EXPECT_TRUE(resultFields.count(key)) << key;
    }
    std::vector<std::string> states;
    json last;
    for (int i = 0; i < 3; ++i) {
        // Each status call moves the send one step: sending, then sent, where it stays. An
        // additional call before this loop would shift the expected states.
        last = client.Call("status", {{"account_id", "a1"}, {"op_id", "send-1"}}).Json["result"];
        states.push_back(last["state"]);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"sending", "sent", "sent"}));
    EXPECT_FALSE(last.contains("_subject"));
    json sent = Page("a1", {"f-sent"}, "", 500);
    bool found = false;
    // Both id and subject must match, which ties the sent_id of the result to a real message in
    // the Sent folder. The limit of 500 is there to fetch that folder in one page.
    for (const json& m : sent["upserts"]) found |= m["id"] == last["sent_id"] && m["subject"] == "Nový koncept";
    EXPECT_TRUE(found);

    // There is no recipient at all, and the subject alone does not make the draft sendable.
    json empty = {{"op_id", "send-2"}, {"kind", "send"}, {"draft", {{"subject", "Bez adresáta"}}}};
    EXPECT_EQ(client.Call("apply", {{"account_id", "a1"}, {"operations", {empty}}}).Json["results"][0]["code"],
              "invalid_recipients");
}

TEST_F(SyncEndpointTest, DraftsOverTheAttachmentLimitFailAsInvalidFiles) {
    // a2 takes at most 10,485,760 bytes of attachments per message.
    const std::string first(6000000, 'a'), second(6000000, 'b');
    // Each file of 6,000,000 bytes is within the limit, so both uploads pass. Together they make
    // 12,000,000, which only the check on the draft can notice.
    ASSERT_EQ(client.Upload("a2", Sha256Hex(first), first).Status, 200);
    ASSERT_EQ(client.Upload("a2", Sha256Hex(second), second).Status, 200);
    auto entry = [](const std::string& name, const std::string& bytes) {
        return json{{"name", name}, {"bytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}, {"type", "text/plain"}};
    };
    struct TCase {
        const char* Name;
        json Files;
        bool Ok;
        const char* State;
        const char* Code;
    };
    json many = json::array();
    // 51 entries are one more than the 50 allowed. They differ only in name and share one digest,
    // so no further upload is needed.
    for (int i = 0; i < 51; ++i) many.push_back(entry("f" + std::to_string(i) + ".txt", first));
    const std::vector<TCase> cases = {
        {"one file under the limit", json::array({entry("a.txt", first)}), true, "saved", ""},
        {"two files over the limit", json::array({entry("a.txt", first), entry("b.txt", second)}), false, "failed",
         "invalid_file"},
        {"more than 50 files", many, false, "failed", "invalid_file"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row needs its own op_id, since a repeated one could bring back the result of an
        // earlier row.
        json save = {{"op_id", "limit-" + std::to_string(++n)}, {"kind", "save_draft"},
                     {"draft", {{"subject", "Přílohy"}, {"text", "Text"}}}, {"files", c.Files}};
        TReply reply = client.Call("apply", {{"account_id", "a2"}, {"operations", {save}}});
        // A refused draft still gives status 200; the refusal is in the result checked below.
        ASSERT_EQ(reply.Status, 200) << reply.Body;
        const json& result = reply.Json["results"][0];
        EXPECT_EQ(result["ok"], c.Ok);
        EXPECT_EQ(result["state"], c.State);
        EXPECT_EQ(result.value("code", ""), c.Code);
    }
}

// The first part drives each send outcome through the status calls, and the second changes drafts
// on the server as if from another client.
TEST_F(SyncEndpointTest, SendsEndAsTheServerSaysAndDraftsChangeOnTheServer) {
    struct TCase {
        const char* Outcome;
        std::vector<std::string> States;
        bool Ok;
        const char* Code;
    };
    const std::vector<TCase> cases = {
        {"failed", {"sending", "failed", "failed"}, false, "send_failed"},
        {"retry", {"sending", "retry", "sent"}, true, ""},
        {"sent", {"sending", "sent", "sent"}, true, ""},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Outcome);
        // The outcome is set before the send is queued, and each row sets its own, so nothing is
        // carried over from the row before.
        server.Control("POST", "/mutate", {{"op", "send_outcome"}, {"outcome", c.Outcome}});
        const std::string opId = "send-outcome-" + std::to_string(++n);
        json send = {{"op_id", opId}, {"kind", "send"}, {"send_id", "s-" + opId},
                     {"draft", {{"to", "eva.vesela@skola.example"}, {"subject", "Výsledek"}, {"text", "Text"}}}};
        TReply queued = client.Call("apply", {{"account_id", "a1"}, {"operations", {send}}});
        ASSERT_EQ(queued.Status, 200) << queued.Body;
        EXPECT_EQ(queued.Json["results"][0]["state"], "queued");
        std::vector<std::string> states;
        json last;
        // One status call is made for each expected state, because every call moves the send on.
        // With "retry" the calls give sending, retry, sent, so that state is not final.
        for (std::size_t i = 0; i < c.States.size(); ++i) {
            last = client.Call("status", {{"account_id", "a1"}, {"op_id", opId}}).Json["result"];
            states.push_back(last.value("state", ""));
        }
        EXPECT_EQ(states, c.States);
        EXPECT_EQ(last.value("ok", !c.Ok), c.Ok);
        EXPECT_EQ(last.value("code", ""), c.Code);
        // A sent_id may appear only when the message really went out, so a failed send must not
        // have one.
        EXPECT_EQ(last.contains("sent_id"), c.Ok);
    }

    auto drafts = [&] {
        std::map<std::string, json> byId;
        const TReply page = client.Call("sync", {{"account_id", "a2"}, {"collection", "drafts"}});
        EXPECT_EQ(page.Status, 200) << page.Body;
        // The map keeps each draft by id, so the tests below do not depend on order. The request
        // sets no limit and reads a single page.
        for (const json& item : page.Json["items"]) byId[item["draft_id"]] = item;
        return byId;
    };
    const std::size_t before = drafts().size();
    json added = server.Control("POST", "/mutate", {{"op", "add_draft"}, {"account", "a2"}, {"subject", "Z webu"},
                                                    {"files", {{{"name", "a.bin"}, {"bytes", 5000}}}}});
    const std::string id = added["draft_id"];
    std::map<std::string, json> now = drafts();
    // The count is compared with the one taken before, so the test does not depend on how many
    // drafts the account starts with.
    ASSERT_EQ(now.size(), before + 1);
    ASSERT_TRUE(now.count(id));
    EXPECT_EQ(now[id]["subject"], "Z webu");
    // In the listing `files` is a number, while the draft's content, read below, has a list under
    // the same name.
    EXPECT_EQ(now[id]["files"], 1);
    TReply draft = client.Call("content", {{"account_id", "a2"}, {"draft_id", id}, {"base_revision", added["revision"]}});
    ASSERT_EQ(draft.Status, 200);
    EXPECT_EQ(draft.Json["draft"]["files"][0]["bytes"], 5000);
    server.Control("POST", "/mutate", {{"op", "remove_draft"}, {"account", "a2"}, {"draft_id", id}});
    EXPECT_EQ(drafts().count(id), 0u);
    TReply gone = client.Call("content", {{"account_id", "a2"}, {"draft_id", id}, {"base_revision", added["revision"]}});
    EXPECT_EQ(gone.Status, 404);
    // A removed draft is reported as missing, 404, and not as changed, 409, although the revision
    // sent was its last valid one.
    EXPECT_EQ(gone.Json.value("code", ""), "draft_missing");
}

// Revoking one account leaves the others in place, while revoking mail shuts out the whole user.
// Both can be undone, and access must then return without a new login.
TEST_F(SyncEndpointTest, RevokedMailAndAccountsAreRefused) {
    server.Control("POST", "/mutate", {{"op", "revoke_account"}, {"account", "a2"}});
    TReply info = client.Call("info", json::object());
    for (const json& a : info.Json["accounts"]) EXPECT_NE(a["id"], "a2");
    TReply sync = client.Call("sync", {{"account_id", "a2"}, {"folder_ids", {"f-inbox"}}});
    EXPECT_EQ(sync.Status, 403);
    // A revoked account gets its own code and is named in the reply, so a client knows which local
    // data is affected.
    EXPECT_EQ(sync.Json.value("code", ""), "account_revoked");
    EXPECT_EQ(sync.Json.value("account_id", ""), "a2");
    server.Control("POST", "/mutate", {{"op", "restore_account"}, {"account", "a2"}});
    bool listed = false;
    const TReply restored = client.Call("info", json::object());
    for (const json& a : restored.Json["accounts"]) listed |= a["id"] == "a2";
    EXPECT_TRUE(listed);
    EXPECT_EQ(client.Call("sync", {{"account_id", "a2"}, {"folder_ids", {"f-inbox"}}}).Status, 200);

    server.Control("POST", "/mutate", {{"op", "revoke_mail"}, {"login", "demo"}});
    // One body has the fields of all three actions, so none of them can fail for a missing field
    // instead of the revocation.
    for (const char* action : {"info", "sync", "status"}) {
        TReply reply = client.Call(action, {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"op_id", "x"}});
        EXPECT_EQ(reply.Status, 403) << action;
        EXPECT_EQ(reply.Json.value("code", ""), "mail_revoked");
        EXPECT_EQ(reply.Json.value("user_id", ""), "u1001");
    }
    server.Control("POST", "/mutate", {{"op", "restore_mail"}, {"login", "demo"}});
    EXPECT_EQ(client.Call("info", json::object()).Status, 200);
}

TEST(SyncDeterminism, TheSameSeedGivesTheSameCorpus) {
    // Each call starts a separate process and returns copies of the first page and one body, so
    // the results can be compared after that process and its client are gone.
    auto firstPage = [](const std::vector<std::string>& args) {
        TWebmailProcess server(args);
        TMailClient client(server);
        EXPECT_TRUE(client.Login());
        client.Session();
        json page = client.Call("sync", {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"limit", 20}}).Json;
        const json& m = page["upserts"][4];
        json body = client.Call("content", {{"account_id", "a1"}, {"message_id", m["id"]}, {"body_revision", m["body_revision"]}}).Json;
        return json{{"upserts", page["upserts"]}, {"text", body["text"]}};
    };
    json a = firstPage({"--seed", "7"});
    json b = firstPage({"--seed", "7"});
    json c = firstPage({"--seed", "8"});
    EXPECT_EQ(a, b);
    // Another seed must give other mail; otherwise the equality above would also hold for a server
    // that ignores the option.
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace lorivan::webmail::test
