// The registry seam on both platforms: typed values keep type and exact bytes, names compare
// without case, a missing key is no key, and other values are left alone.
#include <gtest/gtest.h>

#include "tests/seams/Seams.h"

namespace lorivan::tests {
namespace {

using platform::TRegValue;
using platform::TRegValueType;

class RegistrySeamTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, and the path holds a random suffix, so a test
    // starts with no key of its own.
    TTestSeams FSeams{"registry"};
    std::unique_ptr<platform::IRegistryKey> Open(bool forWrite) {
        return FSeams.Registry().OpenCurrentUserKey(FSeams.RegistryPath(), forWrite);
    }
};

TEST_F(RegistrySeamTest, AMissingKeyOpensForReadingAsNoKeyAndIsCreatedForWriting) {
    // Has to come before the open for writing, which creates the key. The last check then shows
    // that the key stays after that open, even with no value written.
    EXPECT_EQ(Open(false), nullptr);
    auto key = Open(true);
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(key->ReadValue("StartupSettings"));
    EXPECT_NE(Open(false), nullptr);
}

TEST_F(RegistrySeamTest, ValuesKeepTheirTypeAndExactContent) {
    // Nonzero bytes at both ends with zeros between them: content cut at the first zero, or one
    // byte short, would not compare equal.
    platform::TBytes placement(44, 0);
    placement[0] = 44;
    placement[43] = 0xFF;
    const struct {
        const char* Name;
        TRegValue Value;
    } cases[] = {
        {"Text", TRegValue::String(R"({"URL":"https://pošta.example.cz/ps/","Login":"Žluťoučký kůň"})")},
        {"Empty", TRegValue::String("")},
        {"Expand", {TRegValueType::rtExpandString, "%LOCALAPPDATA%\\Lorivan", {}}},
        {"Placement", TRegValue::Binary(placement)},
        {"NoBytes", TRegValue::Binary({})},
    };
    {
        // The inner scope releases the writing key before the key is opened again, so the values
        // are read through a separate handle.
        auto key = Open(true);
        for (const auto& c : cases) key->WriteValue(c.Name, c.Value);
    }
    auto key = Open(false);
    ASSERT_NE(key, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The empty string and the binary value without bytes must also come back as present
        // values, not as missing ones.
        const auto value = key->ReadValue(c.Name);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->Type, c.Value.Type);
        if (c.Value.Type == TRegValueType::rtBinary)
            EXPECT_EQ(value->Bytes, c.Value.Bytes);
        else
            EXPECT_EQ(value->Text, c.Value.Text);  // an expandable string is not expanded
    }
}

TEST_F(RegistrySeamTest, KeyPathsAndValueNamesCompareWithoutCase) {
    Open(true)->WriteValue("WindowPlacement", TRegValue::Binary({1, 2, 3}));
    std::string path = FSeams.RegistryPath();
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto key = FSeams.Registry().OpenCurrentUserKey(path, false);
    ASSERT_NE(key, nullptr);
    const auto value = key->ReadValue("windowplacement");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->Bytes, (platform::TBytes{1, 2, 3}));
}

TEST_F(RegistrySeamTest, AWriteReplacesOneValueAndLeavesTheOthers) {
    {
        auto key = Open(true);
        key->WriteValue("URL", TRegValue::String("https://old.example/"));
        key->WriteValue("StartupSettings", TRegValue::String("{}"));
    }
    // Changes the type as well as the content, from string to binary, so a write must not keep the
    // old type.
    Open(true)->WriteValue("StartupSettings", TRegValue::Binary({7}));
    auto key = Open(false);
    EXPECT_EQ(key->ReadValue("URL")->Text, "https://old.example/");
    EXPECT_EQ(key->ReadValue("StartupSettings")->Type, TRegValueType::rtBinary);
    EXPECT_FALSE(key->ReadValue("Missing"));
}

}  // namespace
}  // namespace lorivan::tests
