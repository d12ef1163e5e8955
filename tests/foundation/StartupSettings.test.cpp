// The startup settings against the real Linux seams: the settings file and the key file.
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/FileRegistry.h"
#include "platform/linux/SealedDataProtection.h"
#include "settings/Base64.h"
#include "tests/foundation/TestFolders.h"

namespace lorivan::settings {
namespace {

namespace fs = std::filesystem;
using platform::TBytes;
using platform::TRegValue;
using platform::TRegValueType;
using platform::linux_::TChosenKeyStore;
using platform::linux_::TFileRegistry;
using platform::linux_::TKeyStoreChoice;
using platform::linux_::TKeyStoreOptions;
using platform::linux_::TSealedDataProtection;
using tests::NewTestFolder;
using tests::TestPassword;

// Runs the startup settings through a real registry file and a real key file, both in a fresh test
// folder. The fixture's helpers write raw values, load them through LoadStartupSettings and seal
// logins for a URL, so a test can compare what was stored with what comes back. A login opens only
// with the same key file and the same URL text, and many cases turn on that binding. Later tests
// cover the helpers beneath: JSON strings, UTF-16 bytes, Base64, locale packs and the search for
// leaked passwords.
std::shared_ptr<TChosenKeyStore> FileKeys(const std::string& folder) {
    TKeyStoreOptions options;
    options.Choice = TKeyStoreChoice::kcFile;
    options.KeyFile = folder + "/Lorivan/master.key";
    return std::make_shared<TChosenKeyStore>(options);
}

std::string MakeLocales(const std::vector<std::string>& packs) {
    // The folder is returned with a trailing slash because pack names are appended to it directly.
    const std::string folder = NewTestFolder("locales") + "/";
    for (const auto& pack : packs) std::ofstream(folder + pack) << "pak";
    return folder;
}

// One user's world: a settings file, a key file and a locales folder.
class StartupSettingsTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so FHome must stay above the
    // registry and the protection, whose paths are built from it.
    std::string FHome = NewTestFolder("user");
    std::string FLocales = MakeLocales({"cs.pak", "de.pak", "en-US.pak", "es-419.pak"});
    TFileRegistry FRegistry{FHome + "/config/Lorivan/registry.json"};
    TSealedDataProtection FProtection{FileKeys(FHome + "/data")};

    void WriteRaw(const std::string& name, const TRegValue& value) {
        // The key is asked for with `true` and used at once without a null check. ReadRaw passes
        // `false` and has to cope with a missing key.
        FRegistry.OpenCurrentUserKey(kSettingsKey, true)->WriteValue(name, value);
    }
    std::optional<TRegValue> ReadRaw(const std::string& name) {
        auto key = FRegistry.OpenCurrentUserKey(kSettingsKey, false);
        return key ? key->ReadValue(name) : std::nullopt;
    }
    TStartupSettings Load() { return LoadStartupSettings(FRegistry, FLocales); }
    TStartupSettings WithLogin(const std::string& url, const std::string& login,
                               const std::string& password) {
        TStartupSettings s = DefaultStartupSettings(FLocales);
        s.Url = url;
        // The login is sealed for the same text that goes into Url. UnprotectLogin takes the URL
        // from the settings, so changing one without the other makes the login unreadable.
        s.ProtectedLogin = ProtectLogin(FProtection, url, TLoginCredentials(login, password));
        return s;
    }
};

TEST_F(StartupSettingsTest, EveryMemberRoundTrips) {
    const TMailerStartupMode modes[] = {TMailerStartupMode::msAutomatic, TMailerStartupMode::msOnline,
                                        TMailerStartupMode::msOffline};
    for (const auto mode : modes) {
        for (const bool flag : {false, true}) {
            TStartupSettings s = WithLogin("https://posta.example.cz/ps/", "jana.nova", TestPassword());
            s.OpenPreviewLinksExternally = flag;
            // The two flags take opposite values, so a mix-up of the two members would show. Three
            // modes and two flag values give six round trips.
            s.OfferOfflineOnDisconnect = !flag;
            // Both codes have a pack in FLocales; a code without one would be replaced on saving
            // and the comparison would fail.
            s.ChromiumLocale = flag ? "de" : "es-419";
            s.StartupMode = mode;
            s.Save(FRegistry, FLocales);
            const TStartupSettings loaded = Load();
            EXPECT_TRUE(loaded == s) << StartupModeName(mode) << " " << flag;
            TLoginCredentials credentials;
            ASSERT_TRUE(UnprotectLogin(FProtection, loaded, credentials));
            EXPECT_EQ(credentials.Login, "jana.nova");
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print the password when it
            // fails.
            EXPECT_TRUE(credentials.Password == TestPassword()) << "the password did not round-trip";
        }
    }
}

TEST_F(StartupSettingsTest, JsonMembersAreWrittenInTheirFixedOrder) {
    TStartupSettings s;
    s.Url = "https://posta.example.cz/ps/";
    // The text is no real sealed login. Saving stores it as it is, with the line break escaped in
    // the JSON.
    s.ProtectedLogin = "QUJD\r\nREVG";
    s.OpenPreviewLinksExternally = false;
    s.OfferOfflineOnDisconnect = true;
    s.ChromiumLocale = "xx";  // no such pack: normalised on writing
    s.StartupMode = TMailerStartupMode::msOnline;
    s.Save(FRegistry, FLocales);
    const auto stored = ReadRaw(kStartupSettingsValue);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Type, TRegValueType::rtString);
    EXPECT_EQ(stored->Text,
              "{\"URL\":\"https://posta.example.cz/ps/\",\"StartupMode\":\"online\","
              "\"ChromiumLocale\":\"cs\",\"OpenPreviewLinksExternally\":false,"
              "\"OfferOfflineOnDisconnect\":true,\"ProtectedLogin\":\"QUJD\\r\\nREVG\"}");
    // An empty login leaves its member out of the object altogether, while the automatic mode is
    // still written by name.
    s.ProtectedLogin.clear();
    s.StartupMode = TMailerStartupMode::msAutomatic;
    s.Save(FRegistry, FLocales);
    EXPECT_EQ(ReadRaw(kStartupSettingsValue)->Text,
              "{\"URL\":\"https://posta.example.cz/ps/\",\"StartupMode\":\"automatic\","
              "\"ChromiumLocale\":\"cs\",\"OpenPreviewLinksExternally\":false,"
              "\"OfferOfflineOnDisconnect\":true}");
}

TEST_F(StartupSettingsTest, ProtectedLoginIsBase64InLinesOf76) {
    // A long login makes a blob of several lines.
    const std::string login(150, 'x');
    // The login object takes 26 bytes of JSON around the 150-byte login, plus the password. Even
    // 176 bytes become 236 Base64 characters, more than three full lines of 76.
    const std::string text = ProtectLogin(FProtection, "https://a.example", TLoginCredentials(login, TestPassword()));
    std::vector<std::string> lines;
    // Splits at each CRLF. A break after the last line would leave an empty last piece, which is
    // refused below.
    for (std::size_t start = 0;;) {
        const auto end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u) << i;
    EXPECT_LE(lines.back().size(), 76u);
    EXPECT_FALSE(lines.back().empty());
    EXPECT_EQ(text.find('\n', 0) == std::string::npos, false);
    // This also catches a lone CR or LF left inside a line.
    for (const auto& line : lines)
        EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    // Readers ignore the line breaks: the same text on one line opens as well.
    TStartupSettings s;
    s.Url = "https://a.example";
    s.ProtectedLogin = text;
    s.ProtectedLogin.erase(std::remove(s.ProtectedLogin.begin(), s.ProtectedLogin.end(), '\r'), s.ProtectedLogin.end());
    s.ProtectedLogin.erase(std::remove(s.ProtectedLogin.begin(), s.ProtectedLogin.end(), '\n'), s.ProtectedLogin.end());
    TLoginCredentials credentials;
    EXPECT_TRUE(UnprotectLogin(FProtection, s, credentials));
    EXPECT_EQ(credentials.Login, login);
}

TEST_F(StartupSettingsTest, TheSealIsBoundToTheUtf16TextOfTheUrl) {
    // The entropy is the URL's UTF-16LE code units: sealing those bytes directly with the
    // same description must give a blob that UnprotectLogin opens for the URL.
    const std::string url = "https://pošta.example.cz/ps/";
    // The password is pasted in without escaping, so TestPassword() must hold no character that
    // JSON would escape.
    const std::string plain = "{\"Login\":\"jana\",\"Password\":\"" + TestPassword() + "\"}";
    const TBytes blob = FProtection.Protect(TBytes(plain.begin(), plain.end()), Utf16LeBytes(url),
                                            kLoginDescription, true);
    TStartupSettings s;
    // Url must be the very text whose UTF-16 bytes served as entropy above; the letter š makes
    // those bytes more than ASCII with zeros between.
    s.Url = url;
    s.ProtectedLogin = Base64Encode(blob, 76);
    TLoginCredentials credentials;
    EXPECT_TRUE(UnprotectLogin(FProtection, s, credentials));
    EXPECT_EQ(credentials.Login, "jana");
}

TEST_F(StartupSettingsTest, NoKeyAtAllGivesDefaults) {
    const TStartupSettings loaded = Load();
    EXPECT_EQ(loaded.Url, "");
    EXPECT_EQ(loaded.ProtectedLogin, "");
    EXPECT_TRUE(loaded.OpenPreviewLinksExternally);
    EXPECT_FALSE(loaded.OfferOfflineOnDisconnect);
    EXPECT_EQ(loaded.ChromiumLocale, "cs");
    EXPECT_EQ(loaded.StartupMode, TMailerStartupMode::msAutomatic);
    // Without the Czech pack the language falls back to US English.
    EXPECT_EQ(LoadStartupSettings(FRegistry, MakeLocales({"de.pak"})).ChromiumLocale, "en-US");
    // A folder that does not exist gives US English too, so the fallback does not depend on
    // en-US.pak being there.
    EXPECT_EQ(LoadStartupSettings(FRegistry, FHome + "/no-such-folder/").ChromiumLocale, "en-US");
    EXPECT_FALSE(fs::exists(FHome + "/config"));  // loading creates nothing
}

TEST_F(StartupSettingsTest, ObjectWithoutUrlTakesTheOldUrlValueAndNoLogin) {
    const TStartupSettings sealed = WithLogin("https://stara.example.cz", "jana", TestPassword());
    // The spaces around the address must be trimmed, and the expandable type must be accepted as
    // well as a plain string.
    WriteRaw(kOldUrlValue, TRegValue{TRegValueType::rtExpandString, "  https://stara.example.cz  ", {}});
    // The object carries a login that would open for the old URL: it must not be taken.
    nlohmann::json object = {{"StartupMode", "offline"},
                             {"ChromiumLocale", "de"},
                             {"OfferOfflineOnDisconnect", true},
                             {"ProtectedLogin", sealed.ProtectedLogin}};
    WriteRaw(kStartupSettingsValue, TRegValue::String(object.dump()));
    // Control check: with the URL put back the sealed login opens. The empty ProtectedLogin after
    // loading therefore comes from the missing URL member and not from a bad seal.
    TStartupSettings withUrl = sealed;
    withUrl.Url = "https://stara.example.cz";
    TLoginCredentials probe;
    ASSERT_TRUE(UnprotectLogin(FProtection, withUrl, probe)) << "the sealed login itself opens";
    probe.Clear();
    const TStartupSettings loaded = Load();
    EXPECT_EQ(loaded.Url, "https://stara.example.cz");
    EXPECT_EQ(loaded.StartupMode, TMailerStartupMode::msOffline);
    EXPECT_EQ(loaded.ChromiumLocale, "de");
    EXPECT_TRUE(loaded.OfferOfflineOnDisconnect);
    EXPECT_EQ(loaded.ProtectedLogin, "");
    TLoginCredentials credentials;
    // Settings without a login give false.
    EXPECT_FALSE(UnprotectLogin(FProtection, loaded, credentials));
}

TEST_F(StartupSettingsTest, OldUrlValueIsUsedWhenStartupSettingsIsUnusable) {
    // In turn: no JSON, an array, an object whose URL is a number, a bare JSON string, and a
    // binary value whose bytes would be a valid empty object. Each must lead to the old URL value.
    const TRegValue unusable[] = {
        TRegValue::String("not json at all"),
        TRegValue::String("[\"URL\",\"https://x.example\"]"),
        TRegValue::String("{\"URL\":42}"),
        TRegValue::String("\"https://x.example\""),
        TRegValue::Binary({'{', '}'}),
    };
    // The leading tab and the trailing space must be gone after loading.
    WriteRaw(kOldUrlValue, TRegValue::String("\thttps://stara.example.cz/ps/ "));
    for (const auto& value : unusable) {
        WriteRaw(kStartupSettingsValue, value);
        const TStartupSettings loaded = Load();
        EXPECT_EQ(loaded.Url, "https://stara.example.cz/ps/") << value.Text;
        EXPECT_EQ(loaded.ProtectedLogin, "");
        EXPECT_EQ(loaded.ChromiumLocale, "cs");
    }
    // The old value is ignored when it is not a string.
    WriteRaw(kOldUrlValue, TRegValue::Binary({'h', 't'}));
    // With both values unusable the URL is empty, as in the defaults.
    EXPECT_EQ(Load().Url, "");
}

TEST_F(StartupSettingsTest, OldUrlValueIsTakenAsStoredAndOnlyWithoutAUrlMember) {
    // An expandable string is read as its text: nothing in it is expanded.
    WriteRaw(kOldUrlValue, TRegValue{TRegValueType::rtExpandString, " https://%USERDOMAIN%.example/ps/ ", {}});
    EXPECT_EQ(Load().Url, "https://%USERDOMAIN%.example/ps/");
    // A "URL" member that is a string wins over the old value, even when it is empty, and
    // brings the stored login with it.
    struct TCase {
        const char* Json;
        const char* Url;
        const char* ProtectedLogin;
    };
    // A null URL or a member spelled "url" counts as no URL, so the old value is used and the
    // stored login is dropped. An empty string does count, and the login stays. "QUJD" is no
    // sealed login, which loading does not mind.
    const TCase cases[] = {
        {"{\"URL\":\"https://nova.example.cz\",\"ProtectedLogin\":\"QUJD\"}", "https://nova.example.cz", "QUJD"},
        {"{\"URL\":\"\",\"ProtectedLogin\":\"QUJD\"}", "", "QUJD"},
        {"{\"URL\":null,\"ProtectedLogin\":\"QUJD\"}", "https://%USERDOMAIN%.example/ps/", ""},
        {"{\"url\":\"https://nova.example.cz\",\"ProtectedLogin\":\"QUJD\"}", "https://%USERDOMAIN%.example/ps/", ""},
    };
    for (const auto& c : cases) {
        WriteRaw(kStartupSettingsValue, TRegValue::String(c.Json));
        const TStartupSettings loaded = Load();
        EXPECT_EQ(loaded.Url, c.Url) << c.Json;
        EXPECT_EQ(loaded.ProtectedLogin, c.ProtectedLogin) << c.Json;
    }
}

// Passes every call on to the real sealing and keeps what ProtectLogin handed over.
class TRecordingProtection final : public platform::IDataProtection {
public:
    // Only a reference is kept, so the inner protection must outlive this object.
    explicit TRecordingProtection(platform::IDataProtection& inner) : FInner(inner) {}
    // Plain holds the password in the clear, so it is wiped before its memory is given back.
    ~TRecordingProtection() override { platform::SecureZero(Plain); }

    TBytes Protect(const TBytes& plain, const TBytes& entropy, const std::string& description,
                   bool noUi) override {
        // The arguments are kept before the call goes on, so they can be looked at even if the
        // real sealing throws.
        Plain = plain;
        Entropy = entropy;
        Description = description;
        NoUi = noUi;
        return FInner.Protect(plain, entropy, description, noUi);
    }
    std::optional<TBytes> Unprotect(const TBytes& blob, const TBytes& entropy, bool noUi) override {
        return FInner.Unprotect(blob, entropy, noUi);
    }

    TBytes Plain, Entropy;
    std::string Description;
    bool NoUi = false;

private:
    platform::IDataProtection& FInner;
};

TEST_F(StartupSettingsTest, ProtectLoginSealsTheLoginObjectForTheUtf16Url) {
    TRecordingProtection recording(FProtection);
    const std::string url = "https://Pošta.example.cz/ps/";
    const std::string text = ProtectLogin(recording, url, TLoginCredentials("jana", TestPassword()));
    // The plain text is the login object, "Login" before "Password", as compact UTF-8.
    const std::string expectedPlain = "{\"Login\":\"jana\",\"Password\":\"" + TestPassword() + "\"}";
    EXPECT_TRUE(recording.Plain == TBytes(expectedPlain.begin(), expectedPlain.end()))
        << "the sealed text is not the login object";
    EXPECT_EQ(recording.Description, "Lorivan CEF");
    EXPECT_TRUE(recording.NoUi);
    // The letter š is U+0161, stored low byte first as 0x61, 0x01. The capital P shows that the
    // URL is not lowercased before it is used.
    const TBytes head = {'h', 0, 't', 0, 't', 0, 'p', 0, 's', 0, ':', 0, '/', 0, '/', 0, 'P', 0, 'o', 0, 0x61, 0x01};
    // The URL has 28 characters but 29 UTF-8 bytes, because š takes two. Its UTF-16 form has 28
    // units, so 2 * 29 - 2 = 56 bytes, with no terminator.
    ASSERT_EQ(recording.Entropy.size(), 2 * std::string("https://Pošta.example.cz/ps/").size() - 2);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), recording.Entropy.begin()));
    // The stored text is exactly the blob's Base64 in lines of 76.
    const auto blob = Base64Decode(text);
    ASSERT_TRUE(blob);
    // Encoding the decoded blob again must give the identical text, so extra breaks or another
    // line width would fail here.
    EXPECT_EQ(Base64Encode(*blob, 76), text);
    // The recorded entropy alone opens the blob, so the URL enters the seal in no other form.
    const auto opened = FProtection.Unprotect(*blob, recording.Entropy, true);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened == recording.Plain);
}

TEST_F(StartupSettingsTest, ProtectLoginRaisesTheSystemsTextWhenSealingFails) {
    const std::string blocked = NewTestFolder("blocked-keys");
    // FileKeys wants its key at blocked/Lorivan/master.key. With a plain file in the folder's
    // place the path cannot be followed and the system reports ENOTDIR.
    std::ofstream(blocked + "/Lorivan") << "a file where the key folder belongs";
    TSealedDataProtection protection(FileKeys(blocked));
    try {
        ProtectLogin(protection, "https://a.example", TLoginCredentials("jana", TestPassword()));
        // Reaching this line means that nothing was thrown; without it the test would pass
        // silently.
        ADD_FAILURE() << "sealing succeeded";
    } catch (const platform::TSystemError& error) {
        EXPECT_NE(std::string(error.what()).find(platform::ErrnoText(ENOTDIR)), std::string::npos)
            << error.what();
    }
}

TEST_F(StartupSettingsTest, HandEditedMembersLoadAsDefaultsOrPartialValues) {
    struct TCase {
        const char* Json;
        TStartupSettings Expected;
    };
    TStartupSettings base = DefaultStartupSettings(FLocales);
    base.Url = "https://a.example";
    // Builds an expected result that differs from the base in one member, so each row also shows
    // that the other members are untouched.
    auto with = [&](auto change) {
        TStartupSettings s = base;
        change(s);
        return s;
    };
    // A member of the wrong type or spelling falls back to its own default and leaves the URL
    // alone. Mode names and locale codes are case-sensitive: "Online" stays automatic, and "en-us"
    // becomes cs although en-US.pak exists. The text "false" and the number 0 are no booleans, so
    // the preview flag keeps its default of true. Blanks, tabs and line breaks around the URL are
    // trimmed.
    const TCase cases[] = {
        {"{\"URL\":\"https://a.example\",\"StartupMode\":\"Online\"}", base},
        {"{\"URL\":\"https://a.example\",\"StartupMode\":\"OFFLINE\"}", base},
        {"{\"URL\":\"https://a.example\",\"StartupMode\":1}", base},
        {"{\"URL\":\"https://a.example\",\"StartupMode\":\"online\"}",
         with([](auto& s) { s.StartupMode = TMailerStartupMode::msOnline; })},
        {"{\"URL\":\"https://a.example\",\"ChromiumLocale\":\"en-us\"}", base},
        {"{\"URL\":\"https://a.example\",\"ChromiumLocale\":\"en-US\"}",
         with([](auto& s) { s.ChromiumLocale = "en-US"; })},
        {"{\"URL\":\"https://a.example\",\"ChromiumLocale\":null}", base},
        {"{\"URL\":\"https://a.example\",\"OpenPreviewLinksExternally\":\"false\"}", base},
        {"{\"URL\":\"https://a.example\",\"OpenPreviewLinksExternally\":0}", base},
        {"{\"URL\":\"https://a.example\",\"OpenPreviewLinksExternally\":false}",
         with([](auto& s) { s.OpenPreviewLinksExternally = false; })},
        {"{\"URL\":\"https://a.example\",\"OfferOfflineOnDisconnect\":null}", base},
        {"{\"URL\":\"https://a.example\",\"ProtectedLogin\":12}", base},
        {"{\"URL\":\"https://a.example\",\"ProtectedLogin\":null}", base},
        {"{\"URL\":\"https://a.example\",\"ProtectedLogin\":[\"QUJD\"]}", base},
        {"{\"URL\":\"https://a.example\",\"ProtectedLogin\":\"QUJD\"}",
         with([](auto& s) { s.ProtectedLogin = "QUJD"; })},
        {"{\"URL\":\" \\r\\n https://a.example \\t\"}", base},
    };
    for (const auto& c : cases) {
        WriteRaw(kStartupSettingsValue, TRegValue::String(c.Json));
        EXPECT_TRUE(Load() == c.Expected) << c.Json;
    }
}

TEST_F(StartupSettingsTest, DamagedSettingsFileLoadsAsDefaultsAndIsRewrittenOnSave) {
    // A real save comes first, so that the half file below is a cut-off version of true content.
    WithLogin("https://a.example", "jana", TestPassword()).Save(FRegistry, FLocales);
    const std::string file = FHome + "/config/Lorivan/registry.json";
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Half a file, an empty one, bytes that are not UTF-8, and valid JSON that is no object.
    const std::string damaged[] = {text.substr(0, text.size() / 2), "", std::string(100, '\xff'), "null"};
    for (const auto& content : damaged) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        // Declared outside the macro because EXPECT_NO_THROW runs its statement in a block of its
        // own.
        TStartupSettings loaded;
        EXPECT_NO_THROW(loaded = Load());
        EXPECT_TRUE(loaded == DefaultStartupSettings(FLocales));
    }
    TStartupSettings s = WithLogin("https://b.example", "jana", TestPassword());
    // The file still holds the last damaged content, so saving must replace it and not fail on
    // reading it.
    s.Save(FRegistry, FLocales);
    EXPECT_TRUE(Load() == s);
}

TEST_F(StartupSettingsTest, TrimmedUrlStillOpensTheLoginBoundToIt) {
    TStartupSettings s = WithLogin("https://posta.example.cz/ps/", "jana", TestPassword());
    const std::string json = StartupSettingsJson(s, FLocales);
    std::string padded = json;
    // Puts three spaces after the opening quote of the address. The first match is the URL member,
    // because it is written first in the object.
    padded.replace(padded.find("\"https://"), 1, "\"   ");
    // Puts two spaces before the closing quote. The login was sealed for the address without them,
    // so it opens only if loading trims before the URL is used.
    padded.replace(padded.find("/ps/\""), 5, "/ps/  \"");
    WriteRaw(kStartupSettingsValue, TRegValue::String(padded));
    const TStartupSettings loaded = Load();
    EXPECT_EQ(loaded.Url, "https://posta.example.cz/ps/");
    TLoginCredentials credentials;
    EXPECT_TRUE(UnprotectLogin(FProtection, loaded, credentials));
}

TEST_F(StartupSettingsTest, LoginDoesNotOpenForAnotherUrlOrAnotherUser) {
    const TStartupSettings s = WithLogin("https://posta.example.cz/ps", "jana", TestPassword());
    // The edits are a trailing slash, the case of host and path, the scheme, an explicit port and
    // no URL at all. Addresses that a browser would treat alike, such as the one with :443, are
    // still different texts to the seal.
    const char* editedUrls[] = {"https://posta.example.cz/ps/", "https://POSTA.example.cz/ps",
                                "https://posta.example.cz/PS", "http://posta.example.cz/ps",
                                "https://posta.example.cz:443/ps", ""};
    for (const char* url : editedUrls) {
        TStartupSettings edited = s;
        edited.Url = url;
        // Filled beforehand to prove that a failed call empties both fields and leaves no earlier
        // login behind.
        TLoginCredentials credentials("left", "over");
        // Starts as true, so a call that never assigned it would be noticed.
        bool result = true;
        EXPECT_NO_THROW(result = UnprotectLogin(FProtection, edited, credentials)) << url;
        EXPECT_FALSE(result) << url;
        EXPECT_TRUE(credentials.Login.empty() && credentials.Password.empty()) << url;
    }
    // The same settings copied into another user's account: another key file.
    TSealedDataProtection otherUser(FileKeys(NewTestFolder("other-user")));
    TLoginCredentials credentials;
    bool result = true;
    EXPECT_NO_THROW(result = UnprotectLogin(otherUser, s, credentials));
    EXPECT_FALSE(result);
}

TEST_F(StartupSettingsTest, IncompleteOrDamagedLoginsYieldFalse) {
    // An empty login or password can be sealed, but opening it counts as failure.
    TStartupSettings emptyPassword = WithLogin("https://a.example", "jana", "");
    TStartupSettings emptyLogin = WithLogin("https://a.example", "", TestPassword());
    TLoginCredentials credentials;
    EXPECT_FALSE(UnprotectLogin(FProtection, emptyPassword, credentials));
    EXPECT_FALSE(UnprotectLogin(FProtection, emptyLogin, credentials));

    // Sealed texts that are not the login object.
    const std::vector<std::string> plains = {"", "not json", "[1,2]", "{\"Login\":\"jana\"}",
                                             "{\"Login\":\"jana\",\"Password\":7}",
                                             "{\"Login\":null,\"Password\":\"x\"}"};
    for (const auto& plain : plains) {
        TStartupSettings s;
        s.Url = "https://a.example";
        // Key, entropy and description are the right ones, so the seal itself opens. It is the
        // check of the content that has to refuse these.
        s.ProtectedLogin = Base64Encode(
            FProtection.Protect(TBytes(plain.begin(), plain.end()), Utf16LeBytes(s.Url), kLoginDescription, true), 76);
        EXPECT_FALSE(UnprotectLogin(FProtection, s, credentials)) << plain;
    }
    // Base64 that does not decode, or decodes to nothing or to a damaged blob.
    TStartupSettings good = WithLogin("https://a.example", "jana", TestPassword());
    // "QUJ" is not a whole group of four. The first 40 characters do decode, to 30 bytes of a
    // cut-off blob. The extra "A" shifts every later character by one place.
    const std::vector<std::string> texts = {"", "!!!!", "QUJ", "====", good.ProtectedLogin.substr(0, 40),
                                            "A" + good.ProtectedLogin};
    for (const auto& text : texts) {
        TStartupSettings s = good;
        s.ProtectedLogin = text;
        EXPECT_FALSE(UnprotectLogin(FProtection, s, credentials)) << text;
    }
}

TEST_F(StartupSettingsTest, LoginsWithSpecialCharactersRoundTrip) {
    // These need escaping in JSON or take several bytes in UTF-8. The zero byte survives only
    // because its length of 8 is given; from a plain literal the text would end at "nul".
    const std::string logins[] = {"jana\"nova", "back\\slash", "line\nbreak\ttab", "žluťoučký kůň",
                                  std::string("nul\0byte", 8), "\x01\x1f"};
    for (const auto& login : logins) {
        // The password carries the same characters, so both members are tested.
        const TStartupSettings s = WithLogin("https://a.example", login, TestPassword() + login);
        TLoginCredentials credentials;
        ASSERT_TRUE(UnprotectLogin(FProtection, s, credentials));
        EXPECT_EQ(credentials.Login, login);
        EXPECT_TRUE(credentials.Password == TestPassword() + login);
    }
}

TEST_F(StartupSettingsTest, SaveKeepsTheOtherValuesOfTheKey) {
    // A binary value, to show that saving carries over types other than the string it writes
    // itself.
    const TBytes placement(44, 0x5A);
    WriteRaw("WindowPlacement", TRegValue::Binary(placement));
    WriteRaw(kOldUrlValue, TRegValue::String("https://stara.example.cz"));
    WithLogin("https://a.example", "jana", TestPassword()).Save(FRegistry, FLocales);
    EXPECT_EQ(ReadRaw("WindowPlacement")->Bytes, placement);
    // The old URL value stays although the new object now takes precedence over it.
    EXPECT_EQ(ReadRaw(kOldUrlValue)->Text, "https://stara.example.cz");
}

TEST_F(StartupSettingsTest, FailedSaveRaisesTheSystemsText) {
    const std::string blocked = NewTestFolder("blocked");
    // The registry file would lie below this plain file, so its folder cannot be made and the save
    // fails with ENOTDIR.
    std::ofstream(blocked + "/Lorivan") << "a file where the folder belongs";
    TFileRegistry registry(blocked + "/Lorivan/registry.json");
    try {
        DefaultStartupSettings(FLocales).Save(registry, FLocales);
        ADD_FAILURE() << "saving succeeded";
    } catch (const platform::TSystemError& error) {
        EXPECT_NE(std::string(error.what()).find(platform::ErrnoText(ENOTDIR)), std::string::npos)
            << error.what();
    }
}

TEST_F(StartupSettingsTest, NothingOfThePasswordIsOnDiskInTheClear) {
    // Saving three times also brings in whatever replacing an existing file might leave behind in
    // the folder.
    for (int i = 0; i < 3; ++i) WithLogin("https://a.example", "jana", TestPassword()).Save(FRegistry, FLocales);
    TLoginCredentials credentials;
    // These checks come first because the searches below would also succeed if nothing had been
    // saved. The login must open and both files must exist.
    ASSERT_TRUE(UnprotectLogin(FProtection, Load(), credentials));
    ASSERT_TRUE(fs::exists(FHome + "/config/Lorivan/registry.json"));
    ASSERT_TRUE(fs::exists(FHome + "/data/Lorivan/master.key"));
    EXPECT_FALSE(tests::FolderContains(FHome, TestPassword()));
    // The login name is sealed together with the password, so it must not be readable either.
    EXPECT_FALSE(tests::FolderContains(FHome, "jana"));
}

TEST(ReadJsonString, GivesStringsAndDefaults) {
    const auto object = nlohmann::json::parse(
        R"({"s":"text","e":"","n":null,"i":5,"b":true,"a":["x"],"o":{"x":"y"}})");
    struct TCase {
        const char* Name;
        const char* Expected;
    };
    // An empty string is still a string and is returned as such, not replaced by the default.
    // Null, numbers, booleans, arrays and objects give the default, and so does "S", because names
    // are case-sensitive.
    const TCase cases[] = {{"s", "text"}, {"e", ""}, {"n", "dflt"}, {"i", "dflt"}, {"b", "dflt"},
                           {"a", "dflt"}, {"o", "dflt"}, {"missing", "dflt"}, {"S", "dflt"}};
    for (const auto& c : cases) EXPECT_EQ(ReadJsonString(object, c.Name, "dflt"), c.Expected) << c.Name;
    // Something that is no object gives the default instead of an exception.
    EXPECT_EQ(ReadJsonString(nlohmann::json::array(), "s", "dflt"), "dflt");
}

TEST(Utf16LeBytes, EncodesCodeUnitsWithoutTerminator) {
    struct TCase {
        std::string Text;
        TBytes Expected;
    };
    // The surrogate pair worked out: 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, give
    // 0xD83D and its lower ten bits, 0x200, give 0xDE00. Each unit is stored low byte first, so
    // the bytes are 3D D8 00 DE.
    const TCase cases[] = {
        {"", {}},
        {"Ab", {'A', 0, 'b', 0}},
        {"č", {0x0D, 0x01}},
        {"€", {0xAC, 0x20}},
        {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},  // U+1F600 as a surrogate pair
        {"a\xFFz", {'a', 0, 0xFD, 0xFF, 'z', 0}},        // a stray byte becomes U+FFFD
        {"\xC3", {0xFD, 0xFF}},                          // a cut-off sequence as well
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16LeBytes(c.Text), c.Expected) << c.Text;
}

TEST(Base64, EncodesAndDecodes) {
    struct TCase {
        std::string Plain;
        std::string Encoded;
    };
    // The rows run through each remainder of the length by three, and so through two, one and no
    // padding signs. The last row needs the slash of the standard alphabet.
    const TCase cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                           {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        const TBytes bytes(c.Plain.begin(), c.Plain.end());
        EXPECT_EQ(Base64Encode(bytes), c.Encoded);
        EXPECT_EQ(Base64Decode(c.Encoded), bytes) << c.Encoded;
    }
    const TBytes many(100, 0xAB);
    const std::string wrapped = Base64Encode(many, 76);
    // 100 bytes make 34 groups of four, 136 characters: one line of 76 and a rest of 60.
    EXPECT_EQ(wrapped.find("\r\n"), 76u);
    EXPECT_EQ(Base64Decode(wrapped), many);
    // The decoder skips CRLF as shown above but no other white space. Lengths that are no multiple
    // of four, padding before the end, text after the padding and the URL-safe underscore are
    // refused.
    for (const char* bad : {"Zg=", "Z", "Zg==Zg==", "Zm9v Yg==", "Zm9v\tYg==", "Zm=v", "Zm9_"})
        EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Locales, CodesFollowTheirShape) {
    // Accepted are two or three small letters, alone or followed by a hyphen and either two
    // capitals or three digits.
    for (const char* good : {"cs", "fil", "en-US", "es-419", "pt-BR"}) EXPECT_TRUE(IsLocaleCode(good)) << good;
    for (const char* bad : {"", "c", "EN", "en_US", "en-us", "pt-BRA", "es-41", "abcd", "en-", "-US",
                            "en-U1", "en-US-x", "čs"})
        EXPECT_FALSE(IsLocaleCode(bad)) << bad;
}

TEST(Locales, NormaliseFallsBackToCzechThenUsEnglish) {
    const std::string withCs = MakeLocales({"cs.pak", "de.pak"});
    // CS.pak does not stand in for cs.pak, so this folder counts as having no Czech pack.
    const std::string withoutCs = MakeLocales({"de.pak", "CS.pak"});
    fs::create_directory(withoutCs + "fr.pak");  // a folder is no pack
    struct TCase {
        const char* Code;
        const std::string* Folder;
        const char* Expected;
    };
    // The fallback to en-US happens although neither folder holds en-US.pak. For "fr" the second
    // folder has an entry of the right name, but it is a directory.
    const TCase cases[] = {{"de", &withCs, "de"},     {"fr", &withCs, "cs"},
                           {"en-us", &withCs, "cs"},  {"de", &withoutCs, "de"},
                           {"it", &withoutCs, "en-US"}, {"fr", &withoutCs, "en-US"},
                           {"CS", &withoutCs, "en-US"}};
    for (const auto& c : cases) EXPECT_EQ(NormalizeChromiumLocale(c.Code, *c.Folder), c.Expected) << c.Code;
    EXPECT_EQ(NormalizeChromiumLocale("cs", "/no/such/folder/"), "en-US");
}

TEST(Locales, CatalogueListsValidPacksOnly) {
    // Left out are en-GB-oxendict and CS, whose names are no locale codes, de.txt for its ending,
    // and the xx.pak made below, which is a folder.
    const std::string folder = MakeLocales({"cs.pak", "es-419.pak", "en-GB-oxendict.pak", "CS.pak",
                                            "sk.pak", "de.txt", "de.pak"});
    fs::create_directory(folder + "xx.pak");
    // Entries have the form name=code. Plain byte order of the names would put Čeština last,
    // because its first letter starts with byte 0xC4.
    EXPECT_EQ(ListChromiumLocales(folder),
              (std::vector<std::string>{"Čeština=cs", "Deutsch=de", "Español (Latinoamérica)=es-419",
                                        "Slovenčina=sk"}));
    EXPECT_TRUE(ListChromiumLocales("/no/such/folder/").empty());
}

}  // namespace
}  // namespace lorivan::settings

namespace lorivan::tests {
namespace {

namespace fs = std::filesystem;

// The search that guards the run against clear passwords on disk must itself find them.
TEST(PasswordLeakCheck, FindsThePasswordAsUtf8AndUtf16) {
    const std::string folder = NewTestFolder("leak-probe");
    const std::string password = TestPassword();
    std::string wide;
    // Builds UTF-16LE by putting a zero after each ASCII byte. It stops at the first byte outside
    // ASCII, where this shortcut would be wrong, so the file may then hold only the beginning of
    // the password.
    for (const unsigned char c : password) {
        if (c >= 0x80) break;
        wide.push_back(static_cast<char>(c));
        wide.push_back('\0');
    }
    // The folder is still empty, so a search that answered true to everything would fail here.
    EXPECT_FALSE(FolderContains(folder, password));
    // The leading byte puts the UTF-16 text at an odd offset, so a search that looked only at even
    // positions would miss it.
    for (const auto& content : {"head " + password + " tail", "\x01" + wide + "\x02"}) {
        // The file lies two folders down, so the search has to go into subfolders.
        fs::create_directories(folder + "/deep/er");
        std::ofstream(folder + "/deep/er/file", std::ios::binary | std::ios::trunc) << content;
        EXPECT_TRUE(FolderContains(folder, password));
        // Removed before the next round, so that each hit comes from its own content.
        fs::remove(folder + "/deep/er/file");
        EXPECT_FALSE(FolderContains(folder, password));
    }
}

}  // namespace
}  // namespace lorivan::tests
