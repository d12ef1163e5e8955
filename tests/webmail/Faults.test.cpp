// Every injectable fault of the real server, seen by a plain HTTPS client.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/webmail/WebmailProcess.h"

namespace lorivan::webmail::test {
namespace {

using nlohmann::json;

// GoogleTest makes a new fixture for each test, so faults and changes do not carry over. `server`
// is declared before `client` because the client is built from it, and so it is also destroyed
// last.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.Login());
        ASSERT_EQ(client.Session().Status, 200);
        json page = client.Call("sync", {{"account_id", "a2"}, {"folder_ids", {"f-inbox"}}, {"limit", 1}}).Json;
        message = page["upserts"][0];
    }

    // The default p5 is the 1,048,576-byte file whose exact size the drop and extra-byte tests
    // check.
    TReply File(const std::string& attachment = "p5") {
        return client.Call("content", {{"account_id", "a2"}, {"message_id", message["id"]},
                                       {"body_revision", message["body_revision"]}, {"attachment_id", attachment}});
    }

    void Inject(const json& fault) { server.Control("POST", "/faults", fault); }

    TWebmailProcess server;
    TMailClient client{server};
    json message;
};

// Each row injects one fault without a count, sees it in one reply and then repeats the same
// request. An empty RetryAfter means that no such header may be present, and the wait may be
// injected as a number or as text: 120 and "7" both come back as header text.
TEST_F(FaultTest, JsonFailureFaultsReplaceOneReplyThenTheServerRecovers) {
    struct TCase {
        json Fault;
        int Status;
        const char* Code;
        const char* RetryAfter;
    };
    const std::vector<TCase> cases = {
        {{{"kind", "unavailable"}, {"target", "info"}, {"retry_after", 120}}, 503, "unavailable", "120"},
        {{{"kind", "rate_limited"}, {"target", "info"}, {"retry_after", "7"}}, 429, "rate_limited", "7"},
        {{{"kind", "unauthorized"}, {"target", "info"}}, 401, "auth_required", ""},
        {{{"kind", "server_error"}, {"target", "info"}}, 500, "server_error", ""},
        {{{"kind", "not_found"}, {"target", "status"}}, 404, "not_found", ""},
        {{{"kind", "status"}, {"target", "info"}, {"status", 404}, {"code", "not_here"}, {"retry_after", "5"}}, 404, "not_here", "5"},
        {{{"kind", "csrf"}, {"target", "info"}}, 403, "csrf", ""},
        {{{"kind", "session_expired"}, {"target", "info"}}, 401, "session_expired", ""},
        {{{"kind", "cursor_expired"}, {"target", "sync"}}, 410, "cursor_expired", ""},
        {{{"kind", "account_revoked"}, {"target", "sync"}}, 403, "account_revoked", ""},
        {{{"kind", "mail_revoked"}, {"target", "info"}}, 403, "mail_revoked", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Fault.dump());
        Inject(c.Fault);
        const std::string action = c.Fault["target"];
        // One body serves the three targets: sync reads the folders and the limit, status the
        // op_id, and info needs none of them.
        const json body = {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"limit", 1}, {"op_id", "op-x"}};
        TReply failed = client.Call(action, body);
        EXPECT_EQ(failed.Status, c.Status);
        // This must stop the test, because the lines below index the reply as an object.
        ASSERT_TRUE(failed.Json.is_object()) << failed.Body;
        EXPECT_FALSE(failed.Json["ok"].get<bool>());
        EXPECT_EQ(failed.Json.value("code", ""), c.Code);
        EXPECT_EQ(failed.Header("Retry-After"), c.RetryAfter);
        if (action == "sync") {
            EXPECT_EQ(failed.Json.value("account_id", ""), "a1");
        }
        TReply next = client.Call(action, body);
        EXPECT_EQ(next.Status, 200) << "fault should fire once";
    }
}

TEST_F(FaultTest, MailRevokedCanNameAnotherIdentity) {
    // Only the user is overridden, so the tenant in the reply must still be the session's own.
    Inject({{"kind", "mail_revoked"}, {"target", "*"}, {"user_id", "u9999"}});
    TReply reply = client.Call("info", json::object());
    EXPECT_EQ(reply.Status, 403);
    EXPECT_EQ(reply.Json.value("user_id", ""), "u9999");
    EXPECT_EQ(reply.Json.value("tenant_id", ""), "vantorelle");
}

TEST_F(FaultTest, CountsTargetsAndAccountsChooseWhichRequestsFail) {
    // Only matching requests use up the count. The info call and the sync of a1 pass and leave it
    // at 2, the two syncs of a3 fail, and the third one succeeds.
    Inject({{"kind", "server_error"}, {"target", "sync"}, {"count", 2}, {"account", "a3"}});
    const json other = {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}, {"limit", 1}};
    const json chosen = {{"account_id", "a3"}, {"folder_ids", {"f-inbox"}}, {"limit", 1}};
    EXPECT_EQ(client.Call("info", json::object()).Status, 200);
    EXPECT_EQ(client.Call("sync", other).Status, 200);
    EXPECT_EQ(client.Call("sync", chosen).Status, 500);
    EXPECT_EQ(client.Call("sync", chosen).Status, 500);
    EXPECT_EQ(client.Call("sync", chosen).Status, 200);

    // A count of -1 never runs out, so the fault has to be removed by hand before the next step.
    Inject({{"kind", "unavailable"}, {"target", "*"}, {"count", -1}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Call("info", json::object()).Status, 503);
    server.Control("DELETE", "/faults");
    EXPECT_EQ(client.Call("info", json::object()).Status, 200);

    // Step names of content requests pick bodies, files and drafts apart.
    Inject({{"kind", "server_error"}, {"target", "attachment"}});
    // This request names no attachment_id, so it is a body request: it succeeds and leaves the
    // fault waiting for the file request below.
    EXPECT_EQ(client.Call("content", {{"account_id", "a2"}, {"message_id", message["id"]},
                                      {"body_revision", message["body_revision"]}}).Status, 200);
    EXPECT_EQ(File("p2").Status, 500);
}

TEST_F(FaultTest, HtmlLoginPageAndRedirectReplaceJson) {
    Inject({{"kind", "html_login"}, {"target", "session"}});
    TReply html = client.Session();
    // The login page comes with status 200, so a client has to look at the content type to tell it
    // from a real answer.
    EXPECT_EQ(html.Status, 200);
    // rfind with position 0 is a prefix test, so a charset after the type is accepted.
    EXPECT_EQ(html.Header("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_NE(html.Body.find("type=\"password\""), std::string::npos);

    Inject({{"kind", "redirect"}, {"target", "sync"}});
    TReply redirect = client.Call("sync", {{"account_id", "a1"}, {"folder_ids", {"f-inbox"}}});
    // Seeing the 302 itself relies on the test client not following redirects.
    EXPECT_EQ(redirect.Status, 302);
    EXPECT_EQ(redirect.Header("Location"), "/ps/index.php");
}

TEST_F(FaultTest, SlowRepliesAreDelayedAndDroppedConnectionsEndEarly) {
    Inject({{"kind", "slow"}, {"target", "info"}, {"delay_ms", 700}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Call("info", json::object()).Status, 200);
    // Only the lower bound is checked, since a busy machine may take longer. The steady clock is
    // not moved by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));

    Inject({{"kind", "drop"}, {"target", "info"}});
    TReply dropped = client.Call("info", json::object());
    // A dropped connection may show as an incomplete reply or as a cut-off body. Just the
    // combination of a completed transfer and whole JSON would mean that the fault did not fire.
    EXPECT_FALSE(dropped.Completed && dropped.Json.is_object() && !dropped.Json.is_discarded());

    Inject({{"kind", "drop"}, {"target", "attachment"}});
    TReply droppedFile = File();
    EXPECT_FALSE(droppedFile.Completed && droppedFile.Body.size() == 1048576u);
    EXPECT_EQ(File().Status, 200);
}

TEST_F(FaultTest, FileStreamsCanCarryOneByteTooManyOrAWrongDigest) {
    TReply good = File();
    ASSERT_EQ(good.Status, 200);

    Inject({{"kind", "extra_byte"}, {"target", "info"}});  // binary-only: ignored for JSON
    EXPECT_EQ(client.Call("info", json::object()).Status, 200);
    Inject({{"kind", "extra_byte"}, {"target", "attachment"}});
    TReply longer = File();
    ASSERT_EQ(longer.Status, 200);
    // The headers still describe the true file, 1,048,576 bytes and its digest, while the body is
    // one byte longer. A client notices only by counting what it receives.
    EXPECT_EQ(longer.Header("X-LV-Bytes"), "1048576");
    EXPECT_EQ(longer.Body.size(), 1048577u);
    EXPECT_EQ(longer.Body.substr(0, 1048576), good.Body);
    EXPECT_EQ(longer.Header("X-LV-SHA256"), good.Header("X-LV-SHA256"));

    // The target may also be the action name: "content" covers file requests just as "attachment"
    // does.
    Inject({{"kind", "wrong_digest"}, {"target", "content"}});
    TReply wrong = File();
    EXPECT_EQ(wrong.Body, good.Body);
    EXPECT_EQ(wrong.Header("X-LV-SHA256").size(), 64u);
    // The digest keeps its normal length of 64 characters, so checking its form is not enough to
    // catch it.
    EXPECT_NE(wrong.Header("X-LV-SHA256"), Sha256Hex(wrong.Body));
    EXPECT_EQ(File().Header("X-LV-SHA256"), Sha256Hex(good.Body));
}

TEST_F(FaultTest, OperationResultsCanNameAnotherOperation) {
    const json op = {{"op_id", "op-a"}, {"kind", "set_starred"}, {"message_id", message["id"]},
                     {"base_revision", message["revision"]}, {"value", true}};
    Inject({{"kind", "wrong_op_id"}, {"target", "apply"}});
    TReply applied = client.Call("apply", {{"account_id", "a2"}, {"operations", {op}}});
    EXPECT_EQ(applied.Json["results"][0]["op_id"], "other-op-a");
    Inject({{"kind", "wrong_op_id"}, {"target", "status"}});
    // The stored operation is still found under op-a, so the fault changes the reply and not the
    // record. The second call shows the real id again.
    EXPECT_EQ(client.Call("status", {{"account_id", "a2"}, {"op_id", "op-a"}}).Json["result"]["op_id"], "other-op-a");
    EXPECT_EQ(client.Call("status", {{"account_id", "a2"}, {"op_id", "op-a"}}).Json["result"]["op_id"], "op-a");
}

TEST_F(FaultTest, AttachmentDownloadsCanLoseTheirDispositionOrStall) {
    // This is a plain GET download, not a sync action; its id joins the message and the attachment
    // with an underscore, m0 and p3.
    const std::string url = "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m0_p3&id_ucet=a2";
    Inject({{"kind", "inline_disposition"}, {"target", "attachment_download"}});
    // The first request uses up the fault, so the identical one after it shows the normal header.
    EXPECT_EQ(client.Get(url).Header("Content-Disposition").rfind("inline;", 0), 0u);
    EXPECT_EQ(client.Get(url).Header("Content-Disposition").rfind("attachment;", 0), 0u);
    Inject({{"kind", "drop"}, {"target", "attachment_download"}});
    EXPECT_FALSE(client.Get(url).Completed);
    Inject({{"kind", "redirect"}, {"target", "attachment_download"}});
    EXPECT_EQ(client.Get(url).Status, 302);
}

TEST_F(FaultTest, TheControlEndpointNeedsItsTokenAndRefusesBadFaults) {
    // The last argument says whether the control token is sent. The body is valid, so the missing
    // token alone causes the 403.
    httplib::Result noToken = server.RawControl("POST", "/faults", R"({"kind":"drop"})", false);
    ASSERT_TRUE(noToken);
    EXPECT_EQ(noToken->status, 403);
    // The rows are an unknown kind, a status below the valid range, a count of zero, JSON that is
    // not an object, and JSON cut short.
    for (const char* bad : {R"({"kind":"explode"})", R"({"kind":"status","status":99})", R"({"kind":"drop","count":0})",
                            R"("drop")", "{"}) {
        httplib::Result res = server.RawControl("POST", "/faults", bad, true);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad;
    }
    // An empty list shows that no refused fault was stored, not even in part.
    EXPECT_TRUE(server.Control("GET", "/faults").empty());
}

}  // namespace
}  // namespace lorivan::webmail::test
