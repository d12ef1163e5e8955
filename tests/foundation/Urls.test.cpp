// The URL functions: parsing, the web-URL test, the HTTPS origin and the web mail's URL rules.
#include <gtest/gtest.h>

#include "desktop/UrlRules.h"
#include "main/AutoLoginUrls.h"

namespace lorivan {
namespace {

using desktop::IsExternalLinkUrl;
using desktop::IsMailboxHomeUrl;
using desktop::IsMailboxUrl;
using desktop::IsMessageKeyPart;
using desktop::IsWebmailStartUrl;
using desktop::MessageWindowKey;
using desktop::UrlPathOf;
using main::CrackUrl;
using main::IsWebUrl;
using main::UrlOrigin;

const std::string kOrigin = "https://posta.example.cz";

TEST(CrackUrl, SplitsTheComponents) {
    const auto parts = CrackUrl("HTTPS://Posta.Example.cz:8443/ps/index.php?a=1&b=2#frag?x");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->Scheme, "https");
    EXPECT_EQ(parts->Host, "Posta.Example.cz");
    EXPECT_EQ(parts->Port, 8443);
    EXPECT_EQ(parts->Path, "/ps/index.php");
    EXPECT_EQ(parts->Extra, "?a=1&b=2#frag?x");
    EXPECT_FALSE(parts->HasUserInfo);

    const auto withUser = CrackUrl("https://jana:heslo@posta.example.cz/ps/");
    ASSERT_TRUE(withUser);
    EXPECT_TRUE(withUser->HasUserInfo);
    EXPECT_EQ(withUser->UserName, "jana");
    EXPECT_EQ(withUser->Password, "heslo");
    EXPECT_EQ(withUser->Host, "posta.example.cz");

    const auto v6 = CrackUrl("https://[2001:DB8::1]:444/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->Host, "2001:DB8::1");
    EXPECT_EQ(v6->Port, 444);

    struct TCase {
        const char* Url;
        int Port;
        const char* Path;
    };
    const TCase defaults[] = {{"https://a.example", 443, ""}, {"http://a.example/", 80, "/"},
                              {"https://a.example:/p", 443, "/p"}, {"https://a.example?q", 443, ""},
                              {"https://a.example#/ps/", 443, ""}, {"ftp://a.example/f", 0, "/f"}};
    for (const auto& c : defaults) {
        const auto p = CrackUrl(c.Url);
        ASSERT_TRUE(p) << c.Url;
        EXPECT_EQ(p->Port, c.Port) << c.Url;
        EXPECT_EQ(p->Path, c.Path) << c.Url;
    }
}

TEST(CrackUrl, RefusesWhatIsNoUrl) {
    for (const char* bad : {"", "posta.example.cz", "https:posta.example.cz", "https:/posta.example.cz",
                            "://posta.example.cz", "1https://a.example", "https://a.example:99999/",
                            "https://a.example:12x/", "https://a.example:-1/", "https://[::1/",
                            "https://[not-v6]/", "https://[::1]x/", "https://a b.example/",
                            "https://a\\b.example/", "https://a\x01.example/", "https://a<b>/",
                            "https://a.example:443:443/"})
        EXPECT_FALSE(CrackUrl(bad)) << bad;
}

TEST(IsWebUrl, AcceptsHttpAndHttpsWithHostAndNoUser) {
    struct TCase {
        const char* Url;
        bool Expected;
    };
    const TCase cases[] = {
        {"https://posta.example.cz/ps/", true},  {"http://posta.example.cz", true},
        {"HTTP://POSTA.example.cz/", true},      {"https://127.0.0.1:8443/", true},
        {"https://[::1]/", true},                {"https://pošta.example.cz/", true},
        {"ftp://posta.example.cz/", false},      {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},          {"https:///ps/", false},
        {"https://jana@posta.example.cz/", false}, {"https://:heslo@posta.example.cz/", false},
        {"https://jana:heslo@posta.example.cz/", false}, {"https://@posta.example.cz/", false},
        {"about:blank", false},                  {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsWebUrl(c.Url), c.Expected) << c.Url;
}

TEST(UrlOrigin, NormalisesHttpsOrigins) {
    struct TCase {
        const char* Url;
        const char* Origin;
    };
    const TCase cases[] = {
        {"https://POSTA.Example.CZ:443/ps/index.php", "https://posta.example.cz"},
        {"https://posta.example.cz", "https://posta.example.cz"},
        {"HTTPS://posta.example.cz/ps/", "https://posta.example.cz"},
        {"https://posta.example.cz:8443/ps/", "https://posta.example.cz:8443"},
        {"https://posta.example.cz:080/", "https://posta.example.cz:80"},
        {"https://posta.example.cz:0/", "https://posta.example.cz"},
        {"https://posta.example.cz:/", "https://posta.example.cz"},
        {"https://127.0.0.1:9443/ps/", "https://127.0.0.1:9443"},
        {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
        {"https://[::1]/", "https://[::1]"},
        {"https://pošta.example.cz/ps/", "https://xn--pota-h6a.example.cz"},
        {"https://PŘÍKLAD.cz/", "https://xn--pklad-zsa96e.cz"},
        {"https://xn--pota-h6a.example.cz/", "https://xn--pota-h6a.example.cz"},
        {"https://posta.example.cz./", "https://posta.example.cz."},
        {"http://posta.example.cz/", ""},
        {"https://jana@posta.example.cz/", ""},
        {"https://jana:heslo@posta.example.cz/", ""},
        {"https://:heslo@posta.example.cz/", ""},
        {"ftp://posta.example.cz/", ""},
        {"", ""},
        {"posta.example.cz", ""},
        {"https://a..example/", ""},
        {"https://ab--ž.example/", ""},       // refused by IDNA
#ifndef _WIN32
        // A label that begins with a combining mark: refused by IDNA2008 (libidn2); the
        // system conversion on Windows follows IDNA2003, which maps it.
        {"https://\xcc\x81" "a.example/", ""},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(UrlOrigin(c.Url), c.Origin) << c.Url;
    EXPECT_EQ(UrlOrigin("https://" + std::string(64, 'a') + ".example/"), "");
    EXPECT_EQ(UrlOrigin("https://" + std::string(63, 'a') + ".example/"),
              "https://" + std::string(63, 'a') + ".example");
}

TEST(UrlRules, PathOfUrls) {
    struct TCase {
        const char* Url;
        const char* Path;
    };
    const TCase cases[] = {{"https://a.example/ps/index.php?x=1#y", "/ps/index.php"},
                           {"https://a.example/ps/", "/ps/"},
                           {"https://a.example", ""},
                           {"https://a.example?/ps/", ""},
                           {"not a url", ""},
                           {"https://a.example/a%20b/c", "/a%20b/c"}};
    for (const auto& c : cases) EXPECT_EQ(UrlPathOf(c.Url), c.Path) << c.Url;
}

TEST(UrlRules, MailboxAndStartPages) {
    struct TCase {
        std::string Origin;
        std::string Url;
        bool Mailbox, Home, Start;
    };
    const TCase cases[] = {
        {kOrigin, kOrigin + "/ps/plugin-email-klient-schranka", true, true, false},
        {kOrigin, kOrigin + "/ps/plugin-email-klient-schranka.php?ucet=a1", true, true, false},
        {kOrigin, kOrigin + "/ps/plugin-email-klient-schranka-mobil", true, false, false},
        {kOrigin, kOrigin + "/ps/plugin-email-klient-schranka-mobil.php", true, false, false},
        {kOrigin, kOrigin + "/ps/plugin-email-klient-schranka.php?ucet=a1&ek_okno_zpravy=42", true, false, false},
        {kOrigin, kOrigin + "/ps/plugin-email-klient-schranka.php#ek_okno_zpravy", true, false, false},
        {kOrigin, "https://POSTA.example.cz:443/ps/plugin-email-klient-schranka.php", true, true, false},
        {kOrigin, kOrigin + "/ps/Plugin-email-klient-schranka.php", false, false, false},
        {kOrigin, kOrigin + "/ps/plugin-email-klient-schranka.php/", false, false, false},
        {kOrigin, "https://jina.example.cz/ps/plugin-email-klient-schranka.php", false, false, false},
        {kOrigin, "http://posta.example.cz/ps/plugin-email-klient-schranka.php", false, false, false},
        {"", kOrigin + "/ps/plugin-email-klient-schranka.php", false, false, false},
        {kOrigin, kOrigin + "/ps/index.php", false, false, true},
        {kOrigin, kOrigin + "/ps/index.php?odhlaseni=1#x", false, false, true},
        {kOrigin, kOrigin + "/ps/", false, false, true},
        {kOrigin, kOrigin + "/ps", false, false, false},
        {kOrigin, kOrigin + "/PS/", false, false, false},
        {kOrigin, kOrigin + "/ps/index.html", false, false, false},
        {kOrigin, "https://posta.example.cz:8443/ps/", false, false, false},
        {"", kOrigin + "/ps/", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsMailboxUrl(c.Origin, c.Url), c.Mailbox) << c.Url;
        EXPECT_EQ(IsMailboxHomeUrl(c.Origin, c.Url), c.Home) << c.Url;
        EXPECT_EQ(IsWebmailStartUrl(c.Origin, c.Url), c.Start) << c.Url;
    }
}

TEST(UrlRules, ExternalLinks) {
    struct TCase {
        std::string Url;
        bool Expected;
    };
    const std::string longPath(4096 - std::string("https://a.example/").size(), 'x');
    const TCase cases[] = {
        {"https://www.example.org/a?b=c#d", true},
        {"HTTP://www.example.org/", true},
        {"hTTpS://www.example.org/", true},
        {"https://www.example.org/" + std::string("ž"), true},
        {"https://a.example/" + longPath, true},
        {"https://a.example/" + longPath + "y", false},
        {"https://www.example.org/a b", false},
        {"https://www.example.org/a\tb", false},
        {"https://www.example.org/a\nb", false},
        {"https://www.example.org/a\\b", false},
        {"https://www.example.org/a\x7f", false},
        {"https://jana@www.example.org/", false},
        {"ftp://www.example.org/", false},
        {"mailto:jana@example.org", false},
        {"javascript:alert(1)", false},
        {" https://www.example.org/", false},
        {"https://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsExternalLinkUrl(c.Url), c.Expected) << c.Url.substr(0, 80);
}

TEST(UrlRules, MessageKeyParts) {
    EXPECT_TRUE(IsMessageKeyPart("a"));
    EXPECT_TRUE(IsMessageKeyPart("A-z_09"));
    EXPECT_TRUE(IsMessageKeyPart(std::string(36, 'x')));
    for (const std::string& bad : {std::string(), std::string(37, 'x'), std::string("a.b"), std::string("a b"),
                                  std::string("ž"), std::string("a/b"), std::string("a%20")})
        EXPECT_FALSE(IsMessageKeyPart(bad)) << bad;
}

TEST(UrlRules, MessageWindowKeys) {
    const std::string page = kOrigin + "/ps/plugin-email-klient-schranka.php";
    struct TCase {
        std::string Url;
        const char* Key;  // nullptr: no key
    };
    const TCase cases[] = {
        {page + "?ucet=a1&ek_okno_zpravy=42", "a1/42"},
        {page + "?ek_okno_zpravy=42&ucet=a1", "a1/42"},
        {page + "?ucet=a1&ek_okno_zpravy=42#anything&x=1", "a1/42"},
        {page + "?ucet=a1&ek_okno_zpravy=42#", "a1/42"},
        {"https://POSTA.example.cz:443/ps/plugin-email-klient-schranka.php?ucet=A_1&ek_okno_zpravy=x-9", "A_1/x-9"},
        {page + "?ucet=a1&ek_okno_zpravy=" + std::string(36, '7'), "a1/777777777777777777777777777777777777"},
        {page + "?ucet=a1&ek_okno_zpravy=42&x=1", nullptr},
        {page + "?ucet=a1&ucet=a2&ek_okno_zpravy=42", nullptr},
        {page + "?ucet=a1&&ek_okno_zpravy=42", nullptr},
        {page + "?ucet=a1&ek_okno_zpravy=42&", nullptr},
        {page + "?ucet=a1&ek_okno_zpravy=" + std::string(37, '7'), nullptr},
        {page + "?ucet=a.1&ek_okno_zpravy=42", nullptr},
        {page + "?ucet=&ek_okno_zpravy=42", nullptr},
        {page + "?ucet&ek_okno_zpravy=42", nullptr},
        {page + "?=a1&ek_okno_zpravy=42", nullptr},
        {page + "?UCET=a1&ek_okno_zpravy=42", nullptr},
        {page + "?ucet=a1", nullptr},
        {page + "#?ucet=a1&ek_okno_zpravy=42", nullptr},
        {page, nullptr},
        {kOrigin + "/ps/plugin-email-klient-schranka?ucet=a1&ek_okno_zpravy=42", nullptr},
        {kOrigin + "/ps/plugin-email-klient-schranka-mobil.php?ucet=a1&ek_okno_zpravy=42", nullptr},
        {"https://jina.example.cz/ps/plugin-email-klient-schranka.php?ucet=a1&ek_okno_zpravy=42", nullptr},
        {page + "?ucet=a1&ek_okno_zpravy=4 2", nullptr},
        {page + "?ucet=a1&ek_okno_zpravy=42\\", nullptr},
    };
    for (const auto& c : cases) {
        std::string key = "stale";
        const bool ok = MessageWindowKey(kOrigin, c.Url, key);
        EXPECT_EQ(ok, c.Key != nullptr) << c.Url;
        EXPECT_EQ(key, c.Key ? c.Key : "") << c.Url;
    }
    std::string key = "stale";
    EXPECT_FALSE(MessageWindowKey("", page + "?ucet=a1&ek_okno_zpravy=42", key));
    EXPECT_EQ(key, "");
    // The mailbox page without ".php" is a mailbox and home page but never a message window.
    const std::string bare = kOrigin + "/ps/plugin-email-klient-schranka?ucet=a1";
    EXPECT_TRUE(IsMailboxUrl(kOrigin, bare));
    EXPECT_TRUE(IsMailboxHomeUrl(kOrigin, bare));
    EXPECT_FALSE(MessageWindowKey(kOrigin, bare + "&ek_okno_zpravy=42", key));
}

}  // namespace
}  // namespace lorivan
