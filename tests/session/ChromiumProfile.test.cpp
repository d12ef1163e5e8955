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

// Runs DisablePasswordSaving on throwaway profile folders and reads back the JSON it leaves in
// Default/Preferences. Two switches must end up false: credentials_enable_service at the top level
// and password_manager_enabled inside "profile". The cases go from a missing file through intact,
// damaged and wrongly typed ones to the modes of the folders and the file. ReadPreferences parses
// with exceptions turned off, so unreadable text comes back as a discarded value instead of a
// parse error.
nlohmann::json ReadPreferences(const std::string& folder) {
    std::ifstream in(folder + "/Default/Preferences");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST(ChromiumProfile, PasswordSavingIsOffInANewAndInAnExistingProfile) {
    // mkdtemp overwrites the six X's in this very buffer, so the string must be writable and holds
    // the real folder's path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string fresh = pattern + "/fresh";
    // Nothing exists below the temporary folder yet, so the call has to create both the profile
    // folder and Default.
    ASSERT_TRUE(DisablePasswordSaving(fresh));
    const nlohmann::json created = ReadPreferences(fresh);
    EXPECT_EQ(created["credentials_enable_service"], false);
    EXPECT_EQ(created["profile"]["password_manager_enabled"], false);
    struct stat info {};
    ASSERT_EQ(::stat((fresh + "/Default/Preferences").c_str(), &info), 0);
    // 0077 picks the group and other bits: 0600 gives 0, while 0644 would give 044 and fail.
    EXPECT_EQ(info.st_mode & 0077, 0u);

    // The browser's own settings stay as they were; a damaged file is replaced.
    const std::string used = pattern + "/used";
    std::filesystem::create_directories(used + "/Default");
    // The unnamed stream closes at the end of the statement, so the text is written out before the
    // next call reads it.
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

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A path that cannot
// be read gives 0, which equals none of the modes expected below, so a missing folder fails its
// check.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Damaged or foreign files: a member of the wrong type never stops the start; it is repaired
// and the rest of the file is kept.
TEST(ChromiumProfile, MembersOfTheWrongTypeAreRepaired) {
    // The first rows spoil a switch itself with a string, a number, null, an array or an object.
    // In the last two "profile" is no object, so it has to be replaced by one before it can hold
    // its switch. "keep" is the witness that unrelated members survive.
    const char* cases[] = {
        R"({"credentials_enable_service":"no","keep":1})",
        R"({"credentials_enable_service":0,"keep":1})",
        R"({"credentials_enable_service":null,"keep":1})",
        R"({"credentials_enable_service":false,"keep":1,"profile":{"password_manager_enabled":"false"}})",
        R"({"credentials_enable_service":false,"keep":1,"profile":{"password_manager_enabled":[false]}})",
        R"({"credentials_enable_service":{},"keep":1,"profile":{"password_manager_enabled":{}}})",
        R"({"credentials_enable_service":false,"keep":1,"profile":"Person 1"})",
        R"({"credentials_enable_service":false,"keep":1,"profile":["password_manager_enabled"]})",
    };
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    for (const char* text : cases) {
        std::filesystem::create_directories(pattern + "/Default");
        std::ofstream(pattern + "/Default/Preferences", std::ios::trunc) << text;
        // An exception is reported with the text that caused it, and the loop goes on to the
        // remaining cases.
        EXPECT_NO_THROW(EXPECT_TRUE(DisablePasswordSaving(pattern))) << text;
        const nlohmann::json repaired = ReadPreferences(pattern);
        EXPECT_EQ(repaired["credentials_enable_service"], false) << text;
        EXPECT_EQ(repaired["profile"]["password_manager_enabled"], false) << text;
        EXPECT_EQ(repaired["keep"], 1) << text;
    }
    std::filesystem::remove_all(pattern);
}

// The profile holds cookies and session data: its folders are owner-only, also when they
// were left wider by an older version, and the preferences file is 0600 also when it
// needed no change.
TEST(ChromiumProfile, ProfileFoldersAndTheFileAreOwnerOnly) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorivan-profile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    ::chmod(pattern.c_str(), 0755);
    const std::string fresh = pattern + "/LorivanCEF/Chromium";
    ASSERT_TRUE(DisablePasswordSaving(fresh));
    EXPECT_EQ(ModeOf(pattern + "/LorivanCEF"), 0700u);
    EXPECT_EQ(ModeOf(fresh), 0700u);
    EXPECT_EQ(ModeOf(fresh + "/Default"), 0700u);
    EXPECT_EQ(ModeOf(fresh + "/Default/Preferences"), 0600u);
    // mkdtemp creates its folder as 0700, hence the chmod to 0755 above: without it an untouched
    // folder and a tightened one would look the same here.
    EXPECT_EQ(ModeOf(pattern), 0755u) << "a folder that is not the program's keeps its mode";

    // Both switches are already false from the first call, so this second one has only modes to
    // correct, such as 0775 back to 0700 on Default.
    ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((fresh + "/Default").c_str(), 0775), 0);
    ASSERT_EQ(::chmod((fresh + "/Default/Preferences").c_str(), 0644), 0);
    ASSERT_TRUE(DisablePasswordSaving(fresh));
    EXPECT_EQ(ModeOf(fresh), 0700u);
    EXPECT_EQ(ModeOf(fresh + "/Default"), 0700u);
    EXPECT_EQ(ModeOf(fresh + "/Default/Preferences"), 0600u);
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace lorivan::app
