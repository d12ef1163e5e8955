// The shared text codings: UTF-8 from code points and from UTF-16, JSON string literals.
#include "platform/TextCoding.h"

#include <gtest/gtest.h>

#include <string>

namespace lorivan::platform {
namespace {

TEST(TextCoding, AppendsUtf8AtEachLengthBoundary) {
    struct TCase {
        char32_t CodePoint;
        std::string Expected;
    };
    const TCase cases[] = {{0x00, std::string(1, '\0')}, {0x41, "A"},           {0x7F, "\x7F"},
                           {0x80, "\xC2\x80"},           {0x7FF, "\xDF\xBF"},    {0x800, "\xE0\xA0\x80"},
                           {0x20AC, "\xE2\x82\xAC"},     {0xFFFF, "\xEF\xBF\xBF"},
                           {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
    for (const auto& c : cases) {
        std::string out = "x";
        AppendUtf8(out, c.CodePoint);
        EXPECT_EQ(out, "x" + c.Expected) << std::hex << static_cast<std::uint32_t>(c.CodePoint);
    }
}

// Each case: the text, the length of the sequence at its start (0: malformed), the code point.
TEST(TextCoding, ReadsOneUtf8SequenceAndRefusesMalformedOnes) {
    struct TCase {
        std::string Text;
        std::size_t Length;
        std::uint32_t CodePoint;
    };
    const TCase cases[] = {
        {"A", 1, 0x41},
        {"\x7F" "B", 1, 0x7F},
        {"\xC3\xA9x", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\x80", 0, 0},                  // a continuation byte alone
        {"\xFF", 0, 0},                  // never a lead byte
        {"\xC3", 0, 0},                  // cut off
        {"\xE2\x82", 0, 0},              // cut off
        {"\xC3(", 0, 0},                 // not followed by a continuation byte
        {"\xC0\xAF", 0, 0},              // overlong '/'
        {"\xE0\x80\xAF", 0, 0},          // overlong '/'
        {"\xED\xA0\x80", 0, 0},          // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},      // above U+10FFFF
    };
    for (const auto& c : cases) {
        std::uint32_t cp = 0;
        const std::size_t length = Utf8Sequence(c.Text, 0, cp);
        EXPECT_EQ(length, c.Length) << testing::PrintToString(c.Text);
        if (c.Length) EXPECT_EQ(cp, c.CodePoint) << testing::PrintToString(c.Text);
    }
    // Read from the middle of a text.
    std::uint32_t cp = 0;
    EXPECT_EQ(Utf8Sequence("ab\xC5\xBE", 2, cp), 2u);
    EXPECT_EQ(cp, 0x17Eu);
}

TEST(TextCoding, DecodesUtf16InBothByteOrdersAndRefusesBrokenSurrogates) {
    struct TCase {
        std::string LittleEndian;  // the big-endian form is the same units with bytes swapped
        std::optional<std::string> Expected;
    };
    const TCase cases[] = {
        {"", ""},
        {std::string("/\0h\0o\0m\0e\0", 10), "/home"},
        {std::string("\xE9\x00\xAC\x20", 4), "\xC3\xA9\xE2\x82\xAC"},          // é €
        {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},              // a surrogate pair
        {std::string("A\0\x3D\xD8", 4), std::nullopt},                         // high surrogate at the end
        {std::string("\x3D\xD8" "A\0", 4), std::nullopt},                      // high without low
        {std::string("\x00\xDE" "A\0", 4), std::nullopt},                      // low without high
        {std::string("A\0B", 3), std::nullopt},                                // odd byte count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.LittleEndian, false), c.Expected);
        std::string swapped = c.LittleEndian;
        for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        EXPECT_EQ(Utf16ToUtf8(swapped, true), c.Expected);
    }
}

TEST(TextCoding, WritesJsonStringLiteralsWithinTheReservedSize) {
    struct TCase {
        std::string Text;
        std::string Expected;
    };
    const TCase cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\r\n\t", R"("\r\n\t")"},
        {std::string("\0\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7F\""},
        {"\xC5\xBE\xFF", "\"\xC5\xBE\xFF\""},  // bytes at or above 0x80 pass as they are
    };
    for (const auto& c : cases) {
        std::string out = "[";
        AppendJsonString(out, c.Text);
        EXPECT_EQ(out, "[" + c.Expected) << c.Expected;
    }
    const std::string worst(50, '\x01');
    std::string out;
    out.reserve(2 + 6 * worst.size());
    const char* buffer = out.data();
    AppendJsonString(out, worst);
    EXPECT_EQ(out.size(), 2 + 6 * worst.size());
    EXPECT_EQ(out.data(), buffer) << "the buffer was never moved";
}

}  // namespace
}  // namespace lorivan::platform
