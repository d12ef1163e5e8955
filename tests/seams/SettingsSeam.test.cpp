// The startup settings on each platform's registry and data protection: the round trip, the
// stored form (Base64 lines of 76 joined by CR LF) and the login bound to the start URL by
// its UTF-16LE code units.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "settings/Base64.h"
#include "settings/Settings.h"
#include "tests/seams/Seams.h"

namespace lorivan::tests {
namespace {

using namespace settings;

class SettingsSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A locales folder with the Czech pack, so that "cs" is the normalised default.
        FLocales = FSeams.Folder() + "/locales/";
        std::filesystem::create_directories(FLocales);
        std::ofstream(FLocales + "cs.pak") << "pak";
        std::ofstream(FLocales + "de.pak") << "pak";
    }
    // The settings live under the test's own key: a registry view that maps the real key there.
    class TRedirected : public platform::IRegistry {
    public:
        TRedirected(platform::IRegistry& inner, std::string path) : FInner(inner), FPath(std::move(path)) {}
        std::unique_ptr<platform::IRegistryKey> OpenCurrentUserKey(const std::string& path,
                                                                   bool forWrite) override {
            EXPECT_EQ(path, kSettingsKey);
            return FInner.OpenCurrentUserKey(FPath, forWrite);
        }

    private:
        platform::IRegistry& FInner;
        std::string FPath;
    };

    TTestSeams FSeams{"settings"};
    TRedirected FRegistry{FSeams.Registry(), FSeams.RegistryPath()};
    std::string FLocales;
    // Long enough that the sealed blob needs several Base64 lines.
    TLoginCredentials FLogin{"jana.nováková@example.cz", "Heslo \"s\" \\ uvozovkami – ďáblík " + std::string(120, 'x')};
};

TEST_F(SettingsSeamTest, SettingsRoundTripWithTheLoginBoundToTheUrl) {
    TStartupSettings saved = DefaultStartupSettings(FLocales);
    saved.Url = "https://pošta.example.cz/ps/";
    saved.ProtectedLogin = ProtectLogin(FSeams.Protection(), saved.Url, FLogin);
    saved.ChromiumLocale = "de";
    saved.StartupMode = TMailerStartupMode::msOffline;
    saved.OfferOfflineOnDisconnect = true;
    saved.Save(FRegistry, FLocales);

    const TStartupSettings loaded = LoadStartupSettings(FRegistry, FLocales);
    EXPECT_EQ(loaded, saved);
    TLoginCredentials opened;
    ASSERT_TRUE(UnprotectLogin(FSeams.Protection(), loaded, opened));
    EXPECT_EQ(opened.Login, FLogin.Login);
    EXPECT_TRUE(opened.Password == FLogin.Password);

    // The URL is the entropy: any other spelling of it opens nothing.
    for (const char* other : {"https://POŠTA.example.cz/ps/", "https://pošta.example.cz/ps", ""}) {
        TStartupSettings moved = loaded;
        moved.Url = other;
        TLoginCredentials none;
        EXPECT_FALSE(UnprotectLogin(FSeams.Protection(), moved, none)) << other;
        EXPECT_TRUE(none.Login.empty() && none.Password.empty());
    }
}

TEST_F(SettingsSeamTest, TheStoredFormIsTheJsonObjectWithBase64LinesAndTheUtf16Entropy) {
    TStartupSettings saved = DefaultStartupSettings(FLocales);
    saved.Url = "https://pošta.example.cz/ps/";
    saved.ProtectedLogin = ProtectLogin(FSeams.Protection(), saved.Url, FLogin);
    saved.Save(FRegistry, FLocales);

    const auto value = FRegistry.OpenCurrentUserKey(kSettingsKey, false)->ReadValue(kStartupSettingsValue);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->Type, platform::TRegValueType::rtString);
    const auto object = nlohmann::json::parse(value->Text);
    // The parser sorts members; the written order is checked on the text itself.
    EXPECT_EQ(value->Text.find("{\"URL\":"), 0u);
    EXPECT_LT(value->Text.find("\"StartupMode\""), value->Text.find("\"ChromiumLocale\""));
    EXPECT_LT(value->Text.find("\"OfferOfflineOnDisconnect\""), value->Text.find("\"ProtectedLogin\""));

    const std::string text = object["ProtectedLogin"].get<std::string>();
    std::size_t lineStart = 0, lines = 0;
    for (std::size_t at; (at = text.find("\r\n", lineStart)) != std::string::npos; lineStart = at + 2, ++lines)
        EXPECT_EQ(at - lineStart, 76u) << "line " << lines;
    EXPECT_GT(lines, 0u);
    EXPECT_LE(text.size() - lineStart, 76u);

    // The blob opens with the URL's UTF-16LE code units and nothing else.
    std::string joined;
    for (char c : text)
        if (c != '\r' && c != '\n') joined += c;
    const auto blob = Base64Decode(joined);
    ASSERT_TRUE(blob);
    auto plain = FSeams.Protection().Unprotect(*blob, Utf16LeBytes(saved.Url), true);
    ASSERT_TRUE(plain);
    const auto login = nlohmann::json::parse(plain->begin(), plain->end());
    EXPECT_EQ(login["Login"], FLogin.Login);
    platform::SecureZero(*plain);
    const std::string utf8(saved.Url);
    EXPECT_FALSE(FSeams.Protection().Unprotect(*blob, platform::TBytes(utf8.begin(), utf8.end()), true));
}

TEST_F(SettingsSeamTest, AnEmptyLoginWritesNoMemberAndNoKeyGivesTheDefaults) {
    EXPECT_EQ(LoadStartupSettings(FRegistry, FLocales), DefaultStartupSettings(FLocales));
    TStartupSettings saved = DefaultStartupSettings(FLocales);
    saved.Url = "https://mail.example/ps/";
    saved.Save(FRegistry, FLocales);
    const auto value = FRegistry.OpenCurrentUserKey(kSettingsKey, false)->ReadValue(kStartupSettingsValue);
    EXPECT_EQ(value->Text.find("ProtectedLogin"), std::string::npos);
}

}  // namespace
}  // namespace lorivan::tests
