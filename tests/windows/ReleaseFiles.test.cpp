// The release of a program file read from its version resource, and the download mark of an
// installer, each read back through the system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/DownloadMark.h"
#include "platform/win/VersionResource.h"
#include "platform/win/WinSystem.h"

namespace lorivan::platform::win {
namespace {

std::string ReadAll(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(VersionResource, TheProductVersionAndTheCommentOfTheFirstTranslation) {
    const std::string self = TWinSystem().ApplicationFolder() + "windows_release_files.exe";
    const TVersionResource release = ReadVersionResource(self);
    EXPECT_EQ(release.ProductVersion, "0.1.0.7");  // not the file version 9.8.7.6
    EXPECT_EQ(release.Comments, " 20.12.2026 ");
}

TEST(VersionResource, AFileWithoutOneGivesNothing) {
    // The seam child is built without a version resource.
    EXPECT_EQ(ReadVersionResource(TWinSystem().ApplicationFolder() + "lorivan_seam_child.exe").ProductVersion, "");
    const TVersionResource missing = ReadVersionResource("C:\\no\\such\\file.exe");
    EXPECT_EQ(missing.ProductVersion, "");
    EXPECT_EQ(missing.Comments, "");
}

TEST(DownloadMark, TheStreamHoldsTheThreeLines) {
    const auto folder = std::filesystem::temp_directory_path() / "lorivan-mark";
    std::filesystem::create_directories(folder);
    const std::string installer = (folder / "lorivan-setup.exe").string();
    std::ofstream(installer, std::ios::binary) << "MZ";
    const std::string url = "https://posta.example.cz/ps/download/lorivan-setup.exe";
    // Twice: the stream is created anew, never appended to.
    ASSERT_TRUE(MarkAsDownloaded(installer, "https://old.example/"));
    ASSERT_TRUE(MarkAsDownloaded(installer, url));
    EXPECT_EQ(ReadAll(installer + ":Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + url + "\r\n");
    EXPECT_EQ(ReadAll(installer), "MZ");  // the file itself is unchanged
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lorivan::platform::win
