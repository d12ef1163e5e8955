// The locale seam and the catalogue on both systems: native names as the system words them,
// codes it does not know, the user's collation (Czech in these tests), and the pack listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Locales.h"
#include "settings/Locales.h"
#include "tests/seams/Seams.h"

namespace lorivan::tests {
namespace {

TEST(LocaleSeam, NativeNamesAsTheSystemWordsThem) {
    const struct {
        const char* Code;
        const char* Name;
    } cases[] = {
        {"de", "Deutsch"},
        {"de-DE", "Deutsch (Deutschland)"},
        {"en-US", "English (United States)"},
        {"es-419", "español (Latinoamérica)"},
        {"pt-BR", "português (Brasil)"},
        {"ru", "русский"},
        {"fil", "Filipino"},
        {"xx", ""},      // no such language
        {"en-XY", ""},   // no such region
    };
    for (const auto& c : cases) EXPECT_EQ(platform::NativeLocaleName(c.Code), c.Name) << c.Code;
}

TEST(LocaleSeam, TheUsersCollationIgnoresCaseAndKnowsCzech) {
    EXPECT_EQ(platform::CompareForUser("Dansk", "dansk"), 0);
    EXPECT_LT(platform::CompareForUser("čeština", "Dansk"), 0);  // not after every ASCII letter
    EXPECT_GT(platform::CompareForUser("chata", "hrad"), 0);     // Czech "ch" follows "h"
    EXPECT_LT(platform::CompareForUser("Català", "Čeština"), 0);
}

TEST(LocaleCatalogue, DisplayNamesAndTheSortedListOfPacks) {
    EXPECT_EQ(settings::LocaleDisplayName("cs"), "Čeština");
    EXPECT_EQ(settings::LocaleDisplayName("sk"), "Slovenčina");
    EXPECT_EQ(settings::LocaleDisplayName("fr"), "Français");  // an ASCII first letter is raised
    EXPECT_EQ(settings::LocaleDisplayName("ru"), "русский");   // any other stays
    EXPECT_EQ(settings::LocaleDisplayName("xx"), "xx");

    TTestSeams seams("locales");
    const std::filesystem::path folder = std::filesystem::path(seams.Folder()) / "locales";
    std::filesystem::create_directories(folder / "fr.pak");  // a folder is no pack
    for (const char* pack : {"ru.pak", "de.pak", "da.pak", "cs.pak", "ca.pak", "es-419.pak", "xx.pak",
                             "en-GB-oxendict.pak", "en_US.pak", "readme.txt"})
        std::ofstream(folder / pack) << "pak";
    const std::vector<std::string> expected = {
        "Català=ca", "Čeština=cs", "Dansk=da", "Deutsch=de", "Español (Latinoamérica)=es-419",
        "xx=xx", "русский=ru"};
    EXPECT_EQ(settings::ListChromiumLocales(folder.string() + "/"), expected);
    EXPECT_TRUE(settings::ListChromiumLocales((folder / "missing").string() + "/").empty());
}

}  // namespace
}  // namespace lorivan::tests
