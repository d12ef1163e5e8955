// The settings-file registry: typed values, atomic owner-only writes, damage and failures.
#include "platform/linux/FileRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/foundation/TestFolders.h"

namespace lorivan::platform::linux_ {
namespace {

namespace fs = std::filesystem;
using tests::NewTestFolder;

// Drives a registry kept in one JSON file, where keys are opened by path and hold typed values.
// Opening with true creates the key and can raise TSystemError; opening with false gives null when
// there is nothing to open. Most tests write through one object and read through a freshly opened
// key or a second TFileRegistry, so the data has to travel through the file. Others look past the
// interface at the file's text, mode and inode, or plant damaged content before opening.
constexpr const char* kKey = "Software\\LorivanCEF";

// Reads up to the end of the file, embedded zeros included. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content and closes the file before returning, so the registry can read it at
// once. The parent folder must exist already.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns the permission and special bits without the file type. A failed stat is recorded as a
// test failure, and the zeroed struct then yields 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class FileRegistryTest : public ::testing::Test {
protected:
    // Only the parent folder comes from NewTestFolder. The Lorivan folder below it is left for the
    // registry to create on the first write.
    std::string FFolder = NewTestFolder("registry") + "/Lorivan";
    std::string FFile = FFolder + "/registry.json";
    TFileRegistry FRegistry{FFile};
};

TEST_F(FileRegistryTest, ValuesKeepTheirTypesAndExactBytes) {
    TBytes placement(44);
    // The cast keeps the low eight bits, which spreads the values over the byte range: index 6
    // gives 222, and index 7 gives 259, stored as 3.
    for (std::size_t i = 0; i < placement.size(); ++i) placement[i] = static_cast<std::uint8_t>(i * 37);
    placement[3] = 0;  // embedded zero bytes must survive
    {
        // The inner scope ends this key before the second registry opens the file.
        auto key = FRegistry.OpenCurrentUserKey(kKey, true);
        ASSERT_TRUE(key);
        // The quotes inside the text collide with the JSON around it, so they must be escaped on
        // writing and restored on reading.
        key->WriteValue("StartupSettings", TRegValue::String("{\"URL\":\"https://a.example\"}"));
        key->WriteValue("URL", TRegValue{TRegValueType::rtExpandString, "%HOME%/x", {}});
        key->WriteValue("WindowPlacement", TRegValue::Binary(placement));
    }
    TFileRegistry other(FFile);  // a second reader, as another process would be
    auto key = other.OpenCurrentUserKey(kKey, false);
    ASSERT_TRUE(key);
    const auto settings = key->ReadValue("StartupSettings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->Type, TRegValueType::rtString);
    EXPECT_EQ(settings->Text, "{\"URL\":\"https://a.example\"}");
    const auto url = key->ReadValue("URL");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->Type, TRegValueType::rtExpandString);
    // The variable comes back unexpanded: the registry stores the type but leaves the expansion to
    // its caller.
    EXPECT_EQ(url->Text, "%HOME%/x");
    const auto bytes = key->ReadValue("WindowPlacement");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->Type, TRegValueType::rtBinary);
    EXPECT_EQ(bytes->Bytes, placement);
    EXPECT_FALSE(key->ReadValue("Missing"));
}

TEST_F(FileRegistryTest, NamesCompareWithoutCaseAndOverwriteInPlace) {
    FRegistry.OpenCurrentUserKey(kKey, true)->WriteValue("StartupSettings", TRegValue::String("one"));
    FRegistry.OpenCurrentUserKey("software\\lorivancef", true)
        ->WriteValue("STARTUPSETTINGS", TRegValue::String("two"));
    auto key = FRegistry.OpenCurrentUserKey("SOFTWARE\\LORIVANCEF", false);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadValue("startupsettings")->Text, "two");
    // One value, not two spellings of it.
    const std::string text = ReadText(FFile);
    // The first value must be gone from the file. The next search is case-sensitive, so it shows
    // that the upper-case spelling of the second write was not stored as a name.
    EXPECT_EQ(text.find("one"), std::string::npos);
    EXPECT_EQ(text.find("STARTUPSETTINGS"), std::string::npos);
}

TEST_F(FileRegistryTest, MissingFileOrKeyOpensNothingForReading) {
    EXPECT_EQ(FRegistry.OpenCurrentUserKey(kKey, false), nullptr);
    // Opening for writing is enough to store the key, even without a value. The file now exists
    // but lacks kKey, which is a different case from the missing file above.
    FRegistry.OpenCurrentUserKey("Software\\Other", true);
    EXPECT_EQ(FRegistry.OpenCurrentUserKey(kKey, false), nullptr);
    EXPECT_NE(FRegistry.OpenCurrentUserKey("Software\\Other", false), nullptr);
}

TEST_F(FileRegistryTest, FilesAreOwnerOnlyAndNoTemporaryIsLeft) {
    // A folder left wider (an older version, a restored backup) is narrowed on the next write.
    fs::create_directories(FFolder);
    ::chmod(FFolder.c_str(), 0755);
    FRegistry.OpenCurrentUserKey(kKey, true)->WriteValue("A", TRegValue::String("x"));
    EXPECT_EQ(ModeOf(FFolder), 0700u);
    EXPECT_EQ(ModeOf(FFile), 0600u);
    // The lock file may stay behind. Any other name, such as that of a temporary file, fails here.
    for (const auto& entry : fs::directory_iterator(FFolder))
        EXPECT_TRUE(entry.path().filename() == "registry.json" ||
                    entry.path().filename() == "registry.json.lock")
            << entry.path();
}

TEST_F(FileRegistryTest, WriteReplacesTheFileAtomically) {
    FRegistry.OpenCurrentUserKey(kKey, true)->WriteValue("A", TRegValue::String("first"));
    struct stat before {};
    ASSERT_EQ(::stat(FFile.c_str(), &before), 0);
    // A reader holding the old file keeps seeing complete old content: the new content
    // arrives as a new file renamed over the old one, never by rewriting it in place.
    std::ifstream oldReader(FFile, std::ios::binary);
    FRegistry.OpenCurrentUserKey(kKey, true)->WriteValue("A", TRegValue::String("second"));
    struct stat after {};
    ASSERT_EQ(::stat(FFile.c_str(), &after), 0);
    // The open reader keeps the old inode in use, so its number cannot be given to the new file.
    // Without that reader the two numbers could match by chance.
    EXPECT_NE(before.st_ino, after.st_ino);
    // Nothing was read before the second write, so this content comes from the old file after its
    // replacement. The extra parentheses keep the line from being parsed as a function
    // declaration.
    const std::string old((std::istreambuf_iterator<char>(oldReader)), std::istreambuf_iterator<char>());
    EXPECT_NE(old.find("first"), std::string::npos);
    EXPECT_EQ(FRegistry.OpenCurrentUserKey(kKey, false)->ReadValue("A")->Text, "second");
}

TEST_F(FileRegistryTest, ConcurrentWritersLoseNoValue) {
    // Creates the key up front, so the threads compete over values and not over making the key.
    FRegistry.OpenCurrentUserKey(kKey, true);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([this, w] {
            // Each thread has its own registry object, so the threads share only the file, as
            // separate processes would. A lock inside one object would not protect these writes.
            TFileRegistry own(FFile);
            for (int i = 0; i < 10; ++i)
                own.OpenCurrentUserKey(kKey, true)
                    ->WriteValue("V" + std::to_string(w) + "-" + std::to_string(i), TRegValue::String("x"));
        });
    // All 40 values, ten from each of four threads, must be written before the check reads them.
    for (auto& t : writers) t.join();
    auto key = FRegistry.OpenCurrentUserKey(kKey, false);
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(key->ReadValue("V" + std::to_string(w) + "-" + std::to_string(i)));
}

TEST_F(FileRegistryTest, DamagedFilesReadAsAbsentValues) {
    struct TCase {
        const char* Label;
        std::string Content;
    };
    // The first case breaks off in the middle of an object. The later ones are valid JSON with the
    // wrong shape, down to a single bad hex digit or a number where text belongs.
    const TCase cases[] = {
        {"not json", "{\"version\":1,\"keys\":{\"Software\\\\LorivanCEF\":{"},
        {"not an object", "[1,2,3]"},
        {"keys not an object", "{\"keys\":\"x\"}"},
        {"binary zeros", std::string(64, '\0')},
        {"value without type", "{\"keys\":{\"Software\\\\LorivanCEF\":{\"A\":{\"data\":\"x\"}}}}"},
        {"unknown type", "{\"keys\":{\"Software\\\\LorivanCEF\":{\"A\":{\"type\":\"dword\",\"data\":\"1\"}}}}"},
        {"bad hex", "{\"keys\":{\"Software\\\\LorivanCEF\":{\"A\":{\"type\":\"binary\",\"data\":\"0g\"}}}}"},
        {"data not text", "{\"keys\":{\"Software\\\\LorivanCEF\":{\"A\":{\"type\":\"string\",\"data\":5}}}}"},
    };
    fs::create_directories(FFolder);
    for (const auto& c : cases) {
        WriteText(FFile, c.Content);
        auto key = FRegistry.OpenCurrentUserKey(kKey, false);
        // Both outcomes are accepted: no key at all, or a key in which A is absent. An exception
        // would fail the test.
        if (key) {
            EXPECT_FALSE(key->ReadValue("A")) << c.Label;
        }
        // Writing over a damaged file starts a fresh one.
        FRegistry.OpenCurrentUserKey(kKey, true)->WriteValue("B", TRegValue::String("ok"));
        EXPECT_EQ(FRegistry.OpenCurrentUserKey(kKey, false)->ReadValue("B")->Text, "ok") << c.Label;
    }
}

TEST_F(FileRegistryTest, FailedWritesRaiseTheSystemsText) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::create_directories(FFolder);
    // Reading and entering stay allowed but creating files does not. The mode is set back at the
    // end, which is why the failure inside the try block is a non-fatal one.
    ASSERT_EQ(::chmod(FFolder.c_str(), 0500), 0);
    try {
        // The open itself has to raise, before any value is written.
        FRegistry.OpenCurrentUserKey(kKey, true);
        ADD_FAILURE() << "opening for writing in a read-only folder succeeded";
    } catch (const TSystemError& error) {
        EXPECT_NE(std::string(error.what()).find(ErrnoText(EACCES)), std::string::npos) << error.what();
    }
    ::chmod(FFolder.c_str(), 0700);
}

TEST_F(FileRegistryTest, FailedWritesRaiseEvenForRoot) {
    // A regular file where the folder should be: no permission bits involved.
    const std::string blocked = NewTestFolder("blocked") + "/Lorivan";
    WriteText(blocked, "not a folder");
    TFileRegistry registry(blocked + "/registry.json");
    try {
        registry.OpenCurrentUserKey(kKey, true);
        ADD_FAILURE() << "opening for writing under a file succeeded";
    } catch (const TSystemError& error) {
        EXPECT_NE(std::string(error.what()).find(ErrnoText(ENOTDIR)), std::string::npos) << error.what();
    }
    // The same broken path is no error for a reader, which just gets no key.
    EXPECT_EQ(registry.OpenCurrentUserKey(kKey, false), nullptr);
}

TEST(FileRegistryLocation, DefaultsToTheXdgConfigFolder) {
    const std::string config = NewTestFolder("xdg-config");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(DefaultRegistryFile(), config + "/Lorivan/registry.json");
    const char* home = std::getenv("HOME");
    // Copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string savedHome = home ? home : "";
    // A relative path is not used, so the result falls back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(DefaultRegistryFile(), "/home/someone/.config/Lorivan/registry.json");
    // HOME is removed again if it was not set before, since an empty value is not the same as
    // none.
    if (home) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
    tests::IsolateEnvironment();
}

}  // namespace
}  // namespace lorivan::platform::linux_
