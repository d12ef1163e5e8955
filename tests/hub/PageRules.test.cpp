// Page kinds, JSON string literals, tokens and text lengths; the channel installer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offline/OfflineChannel.h"
#include "offline/PageRules.h"
#include "settings/Settings.h"
#include "tests/fakes/FakeRuntime.h"
#include "tests/fakes/FakeSystem.h"

namespace lorivan::hubtest {
namespace {

using offline::OfflinePageKind;

// One row of the table. Kind is the expected answer: "web", "shell", "detail", or an empty string
// when the URL counts as none of these.
struct TKindCase {
    // Becomes the suffix of the test's name through the lambda that ends the suite, so it must be
    // unique and hold no spaces or dashes.
    const char* Name;
    std::string Origin;
    std::string Url;
    std::string Kind;
};

class PageKind : public ::testing::TestWithParam<TKindCase> {};

TEST_P(PageKind, Classifies) {
    EXPECT_EQ(OfflinePageKind(GetParam().Origin, GetParam().Url), GetParam().Kind);
}

const std::string O = "https://mail.example.cz";
// The rows sit on the edges of the rule: a detail part of 256 characters passes and 257 fails,
// #settings is still the shell and #inbox is not. OtherPort begins with the origin's text, so a
// bare prefix test is not enough: the path has to follow the origin at once. PlainHttp matches in
// origin and path and still gives nothing, so the scheme counts by itself.
INSTANTIATE_TEST_SUITE_P(
    Hub, PageKind,
    ::testing::Values(
        TKindCase{"Mailbox", O, O + "/ps/plugin-email-klient-schranka", "web"},
        TKindCase{"MailboxPhpWithQuery", O, O + "/ps/plugin-email-klient-schranka.php?a=1#x", "web"},
        TKindCase{"MobileMailboxIsNot", O, O + "/ps/plugin-email-klient-schranka-mobil", ""},
        TKindCase{"Shell", O, O + "/ps/posta-offline/index.html", "shell"},
        TKindCase{"ShellSettings", O, O + "/ps/posta-offline/index.html#settings", "shell"},
        TKindCase{"ShellOtherFragment", O, O + "/ps/posta-offline/index.html#inbox", ""},
        TKindCase{"ShellQuery", O, O + "/ps/posta-offline/index.html?x", ""},
        TKindCase{"Detail", O, O + "/ps/posta-offline/index.html#detail/acc_1/m-2", "detail"},
        TKindCase{"DetailLongestParts", O,
                  O + "/ps/posta-offline/index.html#detail/" + std::string(256, 'a') + "/" +
                      std::string(256, 'b'),
                  "detail"},
        TKindCase{"DetailPartTooLong", O,
                  O + "/ps/posta-offline/index.html#detail/" + std::string(257, 'a') + "/b", ""},
        TKindCase{"DetailEmptyPart", O, O + "/ps/posta-offline/index.html#detail//b", ""},
        TKindCase{"DetailThreeParts", O, O + "/ps/posta-offline/index.html#detail/a/b/c", ""},
        TKindCase{"DetailBadCharacter", O, O + "/ps/posta-offline/index.html#detail/a.b/c", ""},
        TKindCase{"EmptyOrigin", "", O + "/ps/posta-offline/index.html", ""},
        TKindCase{"OtherOrigin", O, "https://evil.example.cz/ps/posta-offline/index.html", ""},
        TKindCase{"OtherPort", O, O + ":8443/ps/posta-offline/index.html", ""},
        TKindCase{"ExplicitDefaultPortIsNotAPrefix", O,
                  "https://mail.example.cz:443/ps/posta-offline/index.html", ""},
        TKindCase{"UpperCaseHostIsNotAPrefix", O,
                  "https://MAIL.example.cz/ps/posta-offline/index.html", ""},
        TKindCase{"PlainHttp", "http://mail.example.cz", "http://mail.example.cz/ps/posta-offline/index.html", ""},
        TKindCase{"PathCaseMatters", O, O + "/ps/Posta-offline/index.html", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(JsonString, EscapesForScriptText) {
    EXPECT_EQ(offline::JsonString(""), "\"\"");
    // Quote and backslash are escaped, the slash stays as it is.
    EXPECT_EQ(offline::JsonString("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(offline::JsonString("\r\n\t\b\f\x01\x1f"), R"("\r\n\t\b\f\u0001\u001f")");
    // U+2028 and U+2029 are legal in JSON, but older JavaScript ends a line at them, which would
    // break a string literal in a script. Other non-ASCII text stays UTF-8.
    EXPECT_EQ(offline::JsonString("žluť \u2028\u2029 😀"), "\"žluť \\u2028\\u2029 😀\"");
    // Broken UTF-8 becomes U+FFFD instead of passing through.
    EXPECT_EQ(offline::JsonString("a\xC3(b\xFF"), "\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\"");
    // These three bytes would encode the surrogate U+D800, which UTF-8 forbids. ED may not be
    // followed by A0, so each byte is replaced by itself: three U+FFFD, not one.
    EXPECT_EQ(offline::JsonString("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(PageToken, FormIsChecked) {
    EXPECT_TRUE(offline::IsPageToken("{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D}"));
    EXPECT_TRUE(offline::IsPageToken("{0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d}"));
    // Dashes alone pass: the check covers length, braces and the permitted characters, not where
    // the dashes stand.
    EXPECT_TRUE(offline::IsPageToken("{------------------------------------}"));
    // 35 characters between the braces; the next case has 37. Only 36 will do.
    EXPECT_FALSE(offline::IsPageToken("{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3}"));
    EXPECT_FALSE(offline::IsPageToken("{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3DE}"));
    EXPECT_FALSE(offline::IsPageToken("{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3Z}"));
    EXPECT_FALSE(offline::IsPageToken("[0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D]"));
    // The length is right and only the bar is wrong. Store packets separate their fields with
    // bars, so a token holding one would shift the fields after it.
    EXPECT_FALSE(offline::IsPageToken("{0A1B2C3D-4E5F-4A6B-8C7D|8E9F0A1B2C3D}"));
}

TEST(Utf16Length, CountsCodeUnits) {
    EXPECT_EQ(offline::Utf16Length(""), 0u);
    EXPECT_EQ(offline::Utf16Length("abc"), 3u);
    // Six bytes in UTF-8, but four code units: neither bytes nor glyphs are the measure.
    EXPECT_EQ(offline::Utf16Length("žluť"), 4u);
    EXPECT_EQ(offline::Utf16Length("€"), 1u);
    // U+1F600 lies above U+FFFF and takes a surrogate pair, hence two units for one character.
    EXPECT_EQ(offline::Utf16Length("😀"), 2u);
}

// Keeps the scripts it is handed instead of running them, so a test can count and search them once
// the installer returns.
class TContext final : public platform::IRendererContext {
public:
    platform::BrowserId Browser() const override { return 1; }
    void AddScript(const std::string& script) override { Scripts.push_back(script); }
    std::vector<std::string> Scripts;
};

TEST(ChannelInstaller, BakesTheSettingsOriginIntoTheScript) {
    fakes::TFakeRegistry registry;
    TContext none;
    offline::InstallOfflineChannel(none, registry);
    EXPECT_TRUE(none.Scripts.empty()) << "no settings, no origin, no channel";

    settings::TStartupSettings s;
    // Upper-case letters and a path on purpose: the script must carry the bare origin with a
    // lower-case host, because page URLs are compared with it as a case-sensitive prefix.
    s.Url = "https://Mail.Example.cz/ps/";
    s.Save(registry);
    TContext context;
    offline::InstallOfflineChannel(context, registry);
    ASSERT_EQ(context.Scripts.size(), 1u);
    EXPECT_NE(context.Scripts[0].find("const ORIGIN = \"https://mail.example.cz\";"),
              std::string::npos);
    // The quotes belong to the search: the name has to stand in the script as a whole string
    // literal.
    EXPECT_NE(context.Scripts[0].find("\"Lorivan.OfflineV1\""), std::string::npos);

    // Saved over the https address in the same registry. A fresh context follows, so the script
    // installed earlier cannot hide a wrong result.
    s.Url = "http://mail.example.cz/";
    s.Save(registry);
    TContext plain;
    offline::InstallOfflineChannel(plain, registry);
    EXPECT_TRUE(plain.Scripts.empty());
}

TEST(ChannelInstaller, OriginIsAJsonLiteral) {
    // An unescaped quote in the origin would end the literal early and turn the rest into script
    // code.
    const std::string script = offline::OfflineChannelScript("https://a\"b");
    EXPECT_NE(script.find(R"(const ORIGIN = "https://a\"b";)"), std::string::npos);
    // No placeholder may be left anywhere in the script, not just in the ORIGIN line.
    EXPECT_EQ(script.find("__ORIGIN__"), std::string::npos);
}

}  // namespace
}  // namespace lorivan::hubtest
