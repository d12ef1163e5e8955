// The web mail's pages, login variants, logout, attachment downloads, bundle releases
// and the download server of the real process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tests/webmail/WebmailProcess.h"

namespace lorivan::webmail::test {
namespace {

using nlohmann::json;

// Counts the places where needle starts. The search resumes one character after the last hit, so
// overlapping matches count separately: "aa" occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(WebPagesTest, LoginSetsASessionCookieAndRedirectsToTheMailbox) {
    TWebmailProcess server;
    TMailClient anonymous(server);
    // The same "/ps/" address answers in two ways: the form with 200 for a client without a
    // session, and a 302 to the mailbox once a login has set the cookie.
    TReply start = anonymous.Get("/ps/");
    EXPECT_EQ(start.Status, 200);
    EXPECT_EQ(Count(start.Body, "type=\"password\""), 1u);
    EXPECT_NE(start.Body.find("autocomplete=\"current-password\""), std::string::npos);
    EXPECT_NE(start.Body.find("method=\"post\" action=\"/ps/index.php\""), std::string::npos);
    EXPECT_EQ(anonymous.Get("/ps/index.php").Body, start.Body);
    TReply locked = anonymous.Get("/ps/plugin-email-klient-schranka.php");
    EXPECT_EQ(locked.Status, 302);
    EXPECT_EQ(locked.Header("Location"), "/ps/index.php");

    // Each attempt gets one half of the pair right, first the user name and then the password, so
    // neither half may open a session by itself.
    EXPECT_FALSE(anonymous.Login("demo", "spatne-heslo"));
    EXPECT_FALSE(anonymous.Login("nikdo", server.Password()));
    TMailClient client(server);
    ASSERT_TRUE(client.Login());
    // rfind with position 0 can match at index 0 and nowhere else, which makes it a prefix test.
    // The cookie's value after the equals sign stays free.
    EXPECT_EQ(client.Cookie.rfind("PSSESSID=", 0), 0u);
    TReply redirected = client.Get("/ps/");
    EXPECT_EQ(redirected.Status, 302);
    EXPECT_EQ(redirected.Header("Location"), "/ps/plugin-email-klient-schranka.php");
    // The password never reaches the server's output.
    std::ifstream log(server.StateDir() + "/server.log");
    // The extra parentheses around the first iterator keep this line from being parsed as the
    // declaration of a function called text.
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(server.Password()), std::string::npos);
}

TEST(WebPagesTest, MailboxPagesCarryTheHooksTheDesktopRelies) {
    TWebmailProcess server;
    TMailClient client(server);
    ASSERT_TRUE(client.Login());
    // Four addresses, desktop and mobile, each with and without ".php", must carry the same hooks,
    // so a hook added to one page has to appear in the others as well.
    for (const char* path : {"/ps/plugin-email-klient-schranka", "/ps/plugin-email-klient-schranka.php",
                             "/ps/plugin-email-klient-schranka-mobil", "/ps/plugin-email-klient-schranka-mobil.php"}) {
        SCOPED_TRACE(path);
        TReply page = client.Get(path);
        ASSERT_EQ(page.Status, 200);
        EXPECT_NE(page.Body.find("id=\"ek-schranka-root\""), std::string::npos);
        // The attribute marks a page opened for a single message. It has to be absent here, and it
        // appears with the value m0 once ek_okno_zpravy is passed further down.
        EXPECT_EQ(page.Body.find("data-ek-okno-zpravy"), std::string::npos);
        EXPECT_NE(page.Body.find("window.ekMailBrowserWindow"), std::string::npos);
        EXPECT_NE(page.Body.find("window.bsConfirm"), std::string::npos);
        EXPECT_NE(page.Body.find("VantorelleLorivanOpenPreviewLink"), std::string::npos);
        EXPECT_NE(page.Body.find("VantorelleLorivanDragAttachment"), std::string::npos);
        // The tag is left open in the needle so that more attributes may follow the user id.
        EXPECT_NE(page.Body.find("<script src=\"/ps/plugin-email-klient-lorivan.js\" data-user-id=\"u1001\""),
                  std::string::npos);
        EXPECT_NE(page.Body.find("href=\"/ps/odhlasit.php\""), std::string::npos);
        EXPECT_NE(page.Body.find("data-lv-offline"), std::string::npos);
        EXPECT_NE(page.Body.find("data-lv-state"), std::string::npos);
    }
    TReply window = client.Get("/ps/plugin-email-klient-schranka.php?ucet=a2&ek_okno_zpravy=m0");
    ASSERT_EQ(window.Status, 200);
    EXPECT_NE(window.Body.find("data-ek-okno-zpravy=\"m0\""), std::string::npos);
    std::smatch link;
    // The link must be absolute and stand in the page as HTML, so each ampersand of the query is
    // written as an entity. The id m0_p2 joins message m0 and attachment p2. The match results
    // point into window.Body, so that reply has to stay alive while link is in use.
    ASSERT_TRUE(std::regex_search(window.Body, link,
                                  std::regex("href=\"(https://[^\"]+/ps/ajax-email-klient\\?akce=stahnout_prilohu&amp;v=2&amp;id=m0_p2&amp;id_ucet=a2)\"")));
    TReply script = client.Get("/ps/plugin-email-klient-lorivan.js");
    EXPECT_NE(script.Body.find("/ps/posta-offline/sync.js"), std::string::npos);
    TReply links = client.Get("/ps/plugin-email-klient-schranka.php?ucet=a2&ek_okno_zpravy=m5");
    // The needle stops after "id=" because just the fixed start of the address matters, together
    // with the fact that the address from message m5 became a real anchor.
    EXPECT_NE(links.Body.find("<a href=\"https://www.example.com/clanek?id="), std::string::npos);
}

TEST(WebPagesTest, AttachmentDownloadsNeedTheLoginAndAnExactQuery) {
    TWebmailProcess server;
    TMailClient client(server);
    ASSERT_TRUE(client.Login());
    client.Session();
    // One message is requested because just its body_revision is needed. That revision is sent
    // below together with message_id m0, so m0 has to be the first message the sync of f-inbox
    // returns.
    json m = client.Call("sync", {{"account_id", "a2"}, {"folder_ids", {"f-inbox"}}, {"limit", 1}}).Json["upserts"][0];
    TReply file = client.Get("/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m0_p4&id_ucet=a2");
    ASSERT_EQ(file.Status, 200);
    // 98305 is 96 * 1024 + 1. Sent in pieces of 32 KiB, the file would make three whole pieces and
    // a last one of a single byte, so a lost tail shows up in the size.
    EXPECT_EQ(file.Body.size(), 98305u);
    EXPECT_EQ(file.Header("Content-Length"), "98305");
    EXPECT_EQ(file.Header("Content-Disposition").rfind("attachment;", 0), 0u);
    // The same attachment is fetched through the API, where the link's m0_p4 is split into
    // message_id m0 and attachment_id p4. Both ways must deliver identical bytes.
    TReply api = client.Call("content", {{"account_id", "a2"}, {"message_id", "m0"}, {"body_revision", m["body_revision"]},
                                         {"attachment_id", "p4"}});
    EXPECT_EQ(file.Body, api.Body);
    // Files of zero and one byte, twice each: the server keeps serving.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [id, size] : std::vector<std::pair<std::string, std::size_t>>{{"m0_p1", 0}, {"m0_p2", 1}}) {
            SCOPED_TRACE(id);
            TReply tiny = client.Get("/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=" + id + "&id_ucet=a2");
            ASSERT_EQ(tiny.Status, 200);
            // For the empty file a body of size 0 proves little, since a reply cut off after its
            // headers would look the same. Completed and the Content-Length of "0" tell the two
            // apart.
            EXPECT_TRUE(tiny.Completed);
            EXPECT_EQ(tiny.Body.size(), size);
            EXPECT_EQ(tiny.Header("Content-Length"), std::to_string(size));
            EXPECT_EQ(tiny.Header("Content-Disposition").rfind("attachment;", 0), 0u);
        }
    }
    // An attachment of a draft is addressed differently: id holds the bare file id f1 without a
    // message prefix, and id_koncept names the draft d2.
    TReply draftFile = client.Get("/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=f1&id_ucet=a1&id_koncept=d2");
    EXPECT_EQ(draftFile.Status, 200);
    EXPECT_EQ(draftFile.Body.size(), 3000u);
    // Each address differs from the working one in a single parameter: the version, the action,
    // the separator inside the id, or the account. The client is logged in, so the answer is 404
    // and not the redirect to the login page.
    for (const char* bad : {"/ps/ajax-email-klient?akce=stahnout_prilohu&v=1&id=m0_p4&id_ucet=a2",
                            "/ps/ajax-email-klient?akce=jine&v=2&id=m0_p4&id_ucet=a2",
                            "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m0.p4&id_ucet=a2",
                            "/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m0_p4&id_ucet=b1"})
        EXPECT_EQ(client.Get(bad).Status, 404) << bad;
    TMailClient anonymous(server);
    EXPECT_EQ(anonymous.Get("/ps/ajax-email-klient?akce=stahnout_prilohu&v=2&id=m0_p4&id_ucet=a2").Status, 302);
}

TEST(WebPagesTest, LogoutEndsTheSession) {
    TWebmailProcess server;
    TMailClient client(server);
    ASSERT_TRUE(client.Login());
    ASSERT_EQ(client.Session().Status, 200);
    // Both spellings of the logout address must end the session. The login at the end of each
    // round gives the second address a session to end, and leaves a live one for the forced expiry
    // after the loop.
    for (const char* path : {"/ps/odhlasit.php", "/ps/odhlasit"}) {
        TReply out = client.Get(path);
        EXPECT_EQ(out.Status, 302);
        EXPECT_EQ(out.Header("Location"), "/ps/index.php");
        // value() falls back to an empty string when the reply has no code, so a call that still
        // succeeds fails the comparison instead of throwing.
        EXPECT_EQ(client.Call("info", json::object()).Json.value("code", ""), "session_expired");
        ASSERT_TRUE(client.Login());
    }
    // Here the session ends on the server's side while the client keeps its cookie. The mailbox
    // page must then redirect as it does for a visitor without a login.
    server.Control("POST", "/sessions/expire");
    EXPECT_EQ(client.Get("/ps/plugin-email-klient-schranka.php").Status, 302);
}

TEST(WebPagesTest, LoginVariantsChangeTheFormShape) {
    TWebmailProcess server;
    TMailClient client(server);
    // Expected shape of the form for one variant: the number of forms and password fields on the
    // page, and a piece of markup that must be present.
    struct TCase {
        const char* Variant;
        std::size_t Forms;
        std::size_t Passwords;
        const char* Marker;
    };
    const std::vector<TCase> cases = {
        {"standard", 1, 1, "autocomplete=\"current-password\""},
        {"legacy", 1, 1, "id=\"prihlaseni\""},
        {"two-passwords", 1, 2, "name=\"password_confirm\""},
        {"new-password", 1, 1, "autocomplete=\"new-password\""},
        {"get-form", 1, 1, "method=\"get\""},
        {"foreign-action", 1, 1, "action=\"https://jinde.lorivan.test:"},
        {"two-forms", 2, 2, "id=\"login-form-spravce\""},
    };
    // The client stays logged out, since "/ps/" would otherwise redirect instead of showing a
    // form. Each variant replaces the one before it: "new-password" expects one password field
    // again right after "two-passwords" had two.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Variant);
        server.Control("POST", "/login", {{"variant", c.Variant}});
        TReply page = client.Get("/ps/");
        // The needle has no closing bracket, so forms match whatever attributes they carry.
        EXPECT_EQ(Count(page.Body, "<form"), c.Forms);
        EXPECT_EQ(Count(page.Body, "type=\"password\""), c.Passwords);
        EXPECT_NE(page.Body.find(c.Marker), std::string::npos);
    }
    // An unknown variant name must be refused with 400.
    httplib::Result bad = server.RawControl("POST", "/login", R"({"variant":"none"})", true);
    EXPECT_EQ(bad->status, 400);
}

TEST(WebPagesTest, RedirectModesAfterLogin) {
    TWebmailProcess server;
    auto web = server.Web();
    const httplib::Params form = {{"login", "demo"}, {"password", server.Password()}};
    // Location is a std::string and not a plain pointer because the foreign address is put
    // together at run time from the server's port.
    struct TCase {
        const char* Mode;
        int Status;
        std::string Location;
    };
    // The status decides what a client does next. After 303 it fetches the mailbox with GET, while
    // 307 tells it to repeat the POST, password included, at the foreign host. "direct" sends the
    // mailbox in the reply itself, without a Location.
    const std::vector<TCase> cases = {
        {"see-other", 303, "/ps/plugin-email-klient-schranka.php"},
        {"found", 302, "/ps/plugin-email-klient-schranka.php"},
        {"foreign-307", 307, "https://jinde.lorivan.test:" + std::to_string(server.Port()) + "/ps/index.php"},
        {"direct", 200, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Mode);
        server.Control("POST", "/login", {{"redirect", c.Mode}});
        // The checks read the first reply, so the client from Web() must not follow redirects;
        // otherwise the status would be that of the page it ended on.
        httplib::Result res = web->Post("/ps/index.php", form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.Status);
        EXPECT_EQ(res->get_header_value("Location"), c.Location);
        // The session cookie is expected in every mode, including the foreign redirect and the
        // direct page.
        EXPECT_EQ(res->get_header_value("Set-Cookie").rfind("PSSESSID=", 0), 0u);
        if (c.Status == 200) {
            EXPECT_NE(res->body.find("ek-schranka-root"), std::string::npos);
        }
    }
}

TEST(WebPagesTest, PageFaultsAnswerLikeABrokenServer) {
    TWebmailProcess server;
    TMailClient client(server);
    // A fault is used up by one matching request, which is why the same page answers 200 on the
    // second try. The login fault further down behaves alike: the first Login fails and the next
    // succeeds.
    server.Control("POST", "/faults", {{"kind", "unavailable"}, {"target", "page"}, {"retry_after", "30"}});
    TReply down = client.Get("/ps/");
    EXPECT_EQ(down.Status, 503);
    EXPECT_EQ(down.Header("Retry-After"), "30");
    EXPECT_EQ(client.Get("/ps/").Status, 200);
    server.Control("POST", "/faults", {{"kind", "drop"}, {"target", "page"}});
    // With "drop" there is no usable status to compare, so the check asks whether the reply
    // arrived complete.
    EXPECT_FALSE(client.Get("/ps/").Completed);
    server.Control("POST", "/faults", {{"kind", "status"}, {"status", 502}, {"target", "login"}});
    EXPECT_FALSE(client.Login());
    EXPECT_TRUE(client.Login());
}

// Temporary bundle directory with a root set and a "windows" set of five files each, deleted with
// the object. Declare it before the server that reads from it: locals are destroyed in reverse
// order, so the directory then outlives the server object.
class TBundleFolder {
public:
    TBundleFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the
        // string has to be a modifiable variable and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-bundles-XXXXXX").string();
        Path = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(Path + "/windows");
        // Each file holds its own relative name, for example "obsah windows/sync.js". Serving a
        // file from the wrong set therefore shows up as a wrong body and not just as a wrong
        // status.
        for (const std::string sub : {"", "windows/"})
            for (const char* name : {"release.json", "index.html", "mail.css", "sync.js", "mail.js"})
                std::ofstream(Path + "/" + sub + name) << "obsah " << sub << name;
        // This file really exists next to the bundle files, so a 404 for it means that its name is
        // refused, not that the file is absent.
        std::ofstream(Path + "/secret.txt") << "ne";
    }
    ~TBundleFolder() { std::filesystem::remove_all(Path); }
    std::string Path;
};

TEST(ReleasesTest, BundleFilesAreServedWithoutLoginFromTheFolder) {
    TBundleFolder folder;
    TWebmailProcess server({"--bundles", folder.Path});
    auto web = server.Web();
    for (const std::string sub : {"", "windows/"}) {
        for (const char* name : {"release.json", "index.html", "mail.css", "sync.js", "mail.js"}) {
            // This client has not logged in; the bundle files must be readable without a session.
            httplib::Result res = web->Get("/ps/posta-offline/" + sub + name);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200) << sub << name;
            EXPECT_EQ(res->body, "obsah " + sub + name);
        }
    }
    EXPECT_EQ(web->Get("/ps/posta-offline/secret.txt")->status, 404);
    // The encoded slash keeps the dots and the file name in one path segment, so the request
    // reaches the server in this form and must be answered with 404 too.
    EXPECT_EQ(web->Get("/ps/posta-offline/..%2Fsecret.txt")->status, 404);
    EXPECT_EQ(web->Get("/ps/posta-offline/sync.js")->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
    // The fault is spent by the first request for release.json. The 404 after it belongs to the
    // changed folder setting.
    server.Control("POST", "/faults", {{"kind", "not_found"}, {"target", "bundle"}});
    EXPECT_EQ(web->Get("/ps/posta-offline/release.json")->status, 404);
    server.Control("POST", "/bundles", {{"folder", ""}});
    EXPECT_EQ(web->Get("/ps/posta-offline/release.json")->status, 404);
}

// Decodes a whole Base64 text, or returns an empty string when EVP_DecodeBlock reports an error.
// Four characters give three bytes, so "TQ==" gets a buffer of 6, decodes to 3 bytes and loses two
// for its padding, leaving the single byte "M".
std::string Base64Decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
    return out;
}

// Checks a SHA-256 based signature over message with a DER-encoded public key. A key that can't be
// parsed gives false, as does a failed setup or a mismatch. The key and the context belong to this
// function and are freed before it returns.
bool VerifiesWith(const std::string& publicDer, const std::string& message, const std::string& signature) {
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(publicDer.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(publicDer.size()));
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both calls are compared with 1 because OpenSSL may report errors with negative values, which
    // would count as true. If the setup fails, the verification is skipped.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Reads in binary mode so that line ends and zero bytes stay as they are, which the byte-by-byte
// comparison with the served manifest needs. A file that can't be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ReleasesTest, ReleasesSignedWithTheSigningToolArriveIntactAndVerify) {
    const char* bin = std::getenv("LORIVAN_BIN_DIR");
    // Stops the test before the null pointer would be turned into a std::string.
    ASSERT_NE(bin, nullptr);
    TBundleFolder folder;
    const std::string sign = std::string(bin) + "/lorivan-sign";
    // The key pair lies beside the bundle folder, not inside it, so it is neither in the directory
    // being signed nor in the one being served. Reusing the folder's unique name keeps parallel
    // runs apart.
    const std::string key = folder.Path + "/../" + std::filesystem::path(folder.Path).filename().string() + ".pem";
    const std::string publicKey = key + ".der";
    ASSERT_EQ(std::system(("'" + sign + "' --generate-key '" + key + "' --public-out '" + publicKey + "'").c_str()), 0);
    // Binary-safe content: every byte value, and a file larger than one read.
    std::ofstream(folder.Path + "/mail.js", std::ios::binary) << std::string(300000, '\xff') << std::string("\0\r\n", 3);
    // Signing has to follow the rewrite of mail.js, because the manifest records the size and
    // digest of each file. The temporary stream above closes at the end of its statement, so all
    // 300003 bytes are written by now.
    for (const std::string sub : {"", "windows/"}) {
        const std::string dir = folder.Path + "/" + sub;
        // The "windows" set is signed with --desktop, which is what gives it the other product
        // name checked below. --out overwrites the placeholder release.json of the same folder.
        ASSERT_EQ(std::system(("'" + sign + "' --key '" + key + "' --release 2026122001 " +
                               (sub.empty() ? "" : "--desktop ") + "--out '" + dir + "release.json' '" + dir + "'")
                                  .c_str()),
                  0);
    }
    TWebmailProcess server({"--bundles", folder.Path});
    auto web = server.Web();
    const std::string publicDer = ReadAll(publicKey);
    for (const std::string sub : {"", "windows/"}) {
        SCOPED_TRACE(sub);
        httplib::Result manifest = web->Get("/ps/posta-offline/" + sub + "release.json");
        ASSERT_TRUE(manifest);
        ASSERT_EQ(manifest->status, 200);
        EXPECT_EQ(manifest->body, ReadAll(folder.Path + "/" + sub + "release.json"));
        const json outer = json::parse(manifest->body);
        // The signature covers the decoded payload bytes, not their Base64 form, so the text is
        // decoded once, verified as it is, and then parsed.
        const std::string payloadText = Base64Decode(outer["payload"]);
        EXPECT_TRUE(VerifiesWith(publicDer, payloadText, Base64Decode(outer["signature"])));
        const json payload = json::parse(payloadText);
        EXPECT_EQ(payload["product"], sub.empty() ? "Vantorelle-Lorivan" : "Vantorelle-Lorivan-Windows");
        // Four of the five bundle files are expected, since release.json can't list itself. In the
        // root folder secret.txt must not be counted either.
        ASSERT_EQ(payload["files"].size(), 4u);
        for (const json& entry : payload["files"]) {
            const std::string name = entry["name"];
            httplib::Result file = web->Get("/ps/posta-offline/" + sub + name);
            ASSERT_TRUE(file);
            ASSERT_EQ(file->status, 200) << name;
            EXPECT_EQ(file->body.size(), entry["bytes"].get<std::size_t>()) << name;
            std::string digest = entry["sha256"];
            // Sha256Hex writes lower-case digits, so the manifest's digest is brought to lower
            // case first. The cast to unsigned char matters because tolower is undefined for
            // negative values.
            for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(Sha256Hex(file->body), digest) << name;
        }
    }
    // The keys lie outside the folder, so its destructor does not remove them. Their path runs
    // through the folder and "..", so they have to be deleted while the folder still exists.
    std::filesystem::remove(key);
    std::filesystem::remove(publicKey);
}

TEST(ReleasesTest, PlainFaultsAnswerWithTheStatusOfTheirKindOnEveryServer) {
    TBundleFolder folder;
    TWebmailProcess server({"--bundles", folder.Path});
    auto web = server.Web();
    auto downloads = server.Downloads();
    // One address per fault target. Client is borrowed from web or downloads, which must live as
    // long as the table.
    struct TTarget {
        const char* Name;
        httplib::SSLClient* Client;
        const char* Path;
    };
    const std::vector<TTarget> targets = {{"page", web.get(), "/ps/"},
                                          {"bundle", web.get(), "/ps/posta-offline/windows/sync.js"},
                                          {"release", downloads.get(), "/download/lorivan-setup.json"},
                                          {"installer", downloads.get(), "/download/lorivan-setup.exe"}};
    // Fault has no target yet; the loop adds it. An empty RetryAfter means the header must be
    // missing, since get_header_value returns an empty string in that case.
    struct TCase {
        json Fault;
        int Status;
        const char* RetryAfter;
    };
    const std::vector<TCase> cases = {
        {{{"kind", "unavailable"}, {"retry_after", "30"}}, 503, "30"},
        {{{"kind", "rate_limited"}, {"retry_after", "9"}}, 429, "9"},
        {{{"kind", "unauthorized"}}, 401, ""},
        {{{"kind", "server_error"}}, 500, ""},
        {{{"kind", "not_found"}}, 404, ""},
        {{{"kind", "status"}, {"status", 502}}, 502, ""},
        // Kinds that only change a reply leave these replies whole.
        {{{"kind", "slow"}, {"delay_ms", 10}}, 200, ""},
        {{{"kind", "wrong_op_id"}}, 200, ""},
        {{{"kind", "inline_disposition"}}, 200, ""},
    };
    // Four targets times nine kinds make 36 combinations, each with one request that meets the
    // fault and one that must find the server healthy again.
    for (const TTarget& target : targets) {
        for (const TCase& c : cases) {
            // The target is written into a copy, so the table entry stays unchanged for the next
            // target.
            json fault = c.Fault;
            fault["target"] = target.Name;
            SCOPED_TRACE(fault.dump());
            server.Control("POST", "/faults", fault);
            httplib::Result res = target.Client->Get(target.Path);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.Status);
            EXPECT_EQ(res->get_header_value("Retry-After"), c.RetryAfter);
            httplib::Result next = target.Client->Get(target.Path);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200) << "the fault fires once";
        }
    }
    // Faults that leave the reply whole must be used up too. One left waiting would show here, or
    // spoil a later combination.
    EXPECT_TRUE(server.Control("GET", "/faults").empty());
}

TEST(ReleasesTest, TheDownloadServerDescribesItsInstaller) {
    TWebmailProcess server({"--setup-version", "1.3.0.2", "--setup-date", "2026-12-19", "--setup-size", "100000"});
    auto downloads = server.Downloads();
    httplib::Result description = downloads->Get("/download/lorivan-setup.json");
    ASSERT_TRUE(description);
    ASSERT_EQ(description->status, 200);
    json release = json::parse(description->body);
    EXPECT_EQ(release["version"], "1.3.0.2");
    EXPECT_EQ(release["releaseDate"], "2026-12-19");
    EXPECT_EQ(release["size"], 100000);
    httplib::Result installer = downloads->Get("/download/lorivan-setup.exe");
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->body.size(), 100000u);
    std::string digest = Sha256Hex(installer->body);
    // The description states its digest in upper case, while Sha256Hex returns lower case.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(release["sha256"], digest);
    // The installer starts with readable text that repeats the start options. The date is
    // rewritten from 2026-12-19 to 19.12.2026.
    EXPECT_EQ(installer->body.rfind("LORIVAN-SETUP\nProductVersion=1.3.0.2\nComments=19.12.2026\n", 0), 0u);

    server.Control("POST", "/faults", {{"kind", "extra_byte"}, {"target", "installer"}});
    EXPECT_EQ(downloads->Get("/download/lorivan-setup.exe")->body.size(), 100001u);
    // On the installer, "wrong_digest" alters the content but keeps the length, so a size check
    // alone would not notice it. The following download must equal the first one again. On the
    // release target the same kind changes the stated sha256 instead.
    server.Control("POST", "/faults", {{"kind", "wrong_digest"}, {"target", "installer"}});
    const std::string altered = downloads->Get("/download/lorivan-setup.exe")->body;
    EXPECT_EQ(altered.size(), 100000u);
    EXPECT_NE(Sha256Hex(altered), Sha256Hex(installer->body));
    EXPECT_EQ(downloads->Get("/download/lorivan-setup.exe")->body, installer->body);
    server.Control("POST", "/faults", {{"kind", "wrong_digest"}, {"target", "release"}});
    EXPECT_NE(json::parse(downloads->Get("/download/lorivan-setup.json")->body)["sha256"], digest);
    server.Control("POST", "/faults", {{"kind", "not_found"}, {"target", "release"}});
    EXPECT_EQ(downloads->Get("/download/lorivan-setup.json")->status, 404);
    server.Control("POST", "/faults", {{"kind", "redirect"}, {"target", "installer"}});
    // As with the login redirects, seeing the 302 itself requires a client that does not follow
    // it.
    EXPECT_EQ(downloads->Get("/download/lorivan-setup.exe")->status, 302);

    // The new values replace those from the start options. The digest is taken as given and merely
    // turned to upper case, and the installer shrinks to 10 bytes along with the stated size.
    server.Control("POST", "/release", {{"version", "2.0.0.0"}, {"size", 10}, {"sha256", std::string(64, 'a')}});
    json changed = json::parse(downloads->Get("/download/lorivan-setup.json")->body);
    EXPECT_EQ(changed["version"], "2.0.0.0");
    EXPECT_EQ(changed["size"], 10);
    EXPECT_EQ(changed["sha256"], std::string(64, 'A'));
    EXPECT_EQ(downloads->Get("/download/lorivan-setup.exe")->body.size(), 10u);

    // A raw description must come back character for character. Parsing and writing it again could
    // change the number 1e6, so the comparison is made on the text and not on parsed JSON.
    const std::string raw = R"({"version":"1.3.0.2","releaseDate":"2026-12-19","size":1e6,"sha256":"AB"})";
    server.Control("POST", "/release", {{"description", raw}});
    EXPECT_EQ(downloads->Get("/download/lorivan-setup.json")->body, raw);
}

}  // namespace
}  // namespace lorivan::webmail::test
