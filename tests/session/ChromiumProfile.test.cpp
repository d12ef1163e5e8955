// The browser profile is told never to offer saving the password the program fills in.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/ChromiumProfile.h"

namespace lorivan::app {
namespace {

nlohmann::json ReadPreferences(const std::string& folder) {
    std::ifstream in(folder + "/Default/Preferences");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST(ChromiumProfile, PasswordSavingIsOffInANewAndInAnExistingProfile) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string fresh = pattern + "/fresh";
    ASSERT_TRUE(DisablePasswordSaving(fresh));
    const nlohmann::json created = ReadPreferences(fresh);
    EXPECT_EQ(created["credentials_enable_service"], false);
    EXPECT_EQ(created["profile"]["password_manager_enabled"], false);
    struct stat info {};
    ASSERT_EQ(::stat((fresh + "/Default/Preferences").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    // The browser's own settings stay as they were; a damaged file is replaced.
    const std::string used = pattern + "/used";
    std::filesystem::create_directories(used + "/Default");
    std::ofstream(used + "/Default/Preferences")
        << R"({"intl":{"accept_languages":"cs"},"profile":{"name":"Person 1","password_manager_enabled":true}})";
    ASSERT_TRUE(DisablePasswordSaving(used));
    const nlohmann::json merged = ReadPreferences(used);
    EXPECT_EQ(merged["intl"]["accept_languages"], "cs");
    EXPECT_EQ(merged["profile"]["name"], "Person 1");
    EXPECT_EQ(merged["profile"]["password_manager_enabled"], false);
    EXPECT_EQ(merged["credentials_enable_service"], false);
    std::ofstream(used + "/Default/Preferences") << "{not json";
    ASSERT_TRUE(DisablePasswordSaving(used));
    EXPECT_EQ(ReadPreferences(used)["credentials_enable_service"], false);
    EXPECT_FALSE(DisablePasswordSaving(""));
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace lorivan::app
