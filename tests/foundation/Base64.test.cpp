// The shared Base64 coder: encoding (flat and wrapped) and the decoder's rules.
#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace lorivan::platform {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
    struct TCase {
        std::string Plain;
        std::string Encoded;
    };
    // Lengths 0 to 6 cover every remainder of a division by 3: "f" ends in two padding characters,
    // "fo" in one and "foo" in none. The last two rows bring out "/" and "+" with bytes above
    // 0x7F; their explicit lengths keep the zero byte, at which a plain literal would end.
    const TCase cases[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"},
                           {std::string("\xff\xfe\x00", 3), "//4A"},
                           {std::string("\xfb\xff", 2), "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.Plain), c.Encoded) << c.Encoded;
        EXPECT_EQ(Base64Encode(TBytes(c.Plain.begin(), c.Plain.end())), c.Encoded) << c.Encoded;
        EXPECT_EQ(Base64Decode(c.Encoded), c.Plain) << c.Encoded;
        EXPECT_EQ(Base64DecodeBytes(c.Encoded), TBytes(c.Plain.begin(), c.Plain.end())) << c.Encoded;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Cutting 0 to 3 bytes gives lengths 256, 255, 254 and 253, so every padding form occurs. For
    // 256 bytes the size is (256 + 2) / 3 * 4 = 344.
    for (std::size_t cut = 0; cut < 4; ++cut) {
        const std::string bytes = all.substr(cut);
        const std::string text = Base64Encode(bytes);
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        // Decoding with ZeroPadBits also proves that the encoder leaves the unused bits at zero.
        EXPECT_EQ(Base64Decode(text, {.ZeroPadBits = true}), bytes);
    }
}

TEST(Base64, WrapsIntoLinesJoinedByCrLf) {
    struct TCase {
        std::size_t Bytes;
        std::size_t LineLength;
        std::size_t Lines;
    };
    // 57 bytes make exactly one line of 76; 100 bytes make 136 characters.
    const TCase cases[] = {{0, 76, 1}, {57, 76, 1}, {58, 76, 2}, {100, 76, 2}, {100, 0, 1},
                           {100, 4, 34}, {171, 76, 3}};
    for (const auto& c : cases) {
        const std::string bytes(c.Bytes, '\xAB');
        const std::string flat = Base64Encode(bytes);
        const std::string wrapped = Base64Encode(bytes, c.LineLength);
        // Breaks stand between lines, so the count starts at 1 and even an empty text is one line.
        std::size_t lines = 1, at = 0;
        std::string joined;
        for (std::size_t next; (next = wrapped.find("\r\n", at)) != std::string::npos; at = next + 2) {
            EXPECT_EQ(next - at, c.LineLength) << "every line but the last is full";
            joined += wrapped.substr(at, next - at);
            ++lines;
        }
        // What follows the last break is the final line. 171 bytes give 228 characters, exactly
        // three lines of 76; a break after the last one would raise the count to 4.
        joined += wrapped.substr(at);
        EXPECT_EQ(lines, c.Lines) << c.Bytes << " bytes in lines of " << c.LineLength;
        EXPECT_EQ(joined, flat);
        EXPECT_EQ(Base64Decode(wrapped, {.SkipLineBreaks = true}), bytes);
    }
}

// Each text against each set of rules: the decoded bytes, or nullopt when refused.
TEST(Base64, DecoderRulesDecideWhatIsAccepted) {
    // Each set differs from the defaults only in the rules it names, so a row that changes its
    // result between two sets shows the effect of those rules.
    const TBase64Rules strict{};
    const TBase64Rules lines{.SkipLineBreaks = true};
    const TBase64Rules loose{.SkipLineBreaks = true, .PaddingOptional = true};
    const TBase64Rules canonical{.ZeroPadBits = true};
    struct TCase {
        const char* Text;
        TBase64Rules Rules;
        std::optional<std::string> Expected;
    };
    // In "Zh==" the letter h has the value 33, binary 100001, and its low four bits belong to no
    // byte. Ignoring them gives "f", the same as "Zg==" where g is 32; ZeroPadBits refuses the
    // text because they are not zero. In "Zm9=" the two low bits of 9, value 61, play the same
    // part.
    const TCase cases[] = {
        // Padding and group length.
        {"Zg==", strict, "f"},
        {"Zg=", strict, std::nullopt},
        {"Zg", strict, std::nullopt},
        {"Z", strict, std::nullopt},
        {"Z===", strict, std::nullopt},
        {"====", strict, std::nullopt},
        {"=Zm9", strict, std::nullopt},
        {"Zm=v", strict, std::nullopt},
        {"Zg==Zg==", strict, std::nullopt},
        {"Zm9v!", strict, std::nullopt},
        {"Zm9_", strict, std::nullopt},
        {"Zm9-", strict, std::nullopt},
        // Line breaks and other white space.
        {"Zm9v\r\nYg==", strict, std::nullopt},
        {"Zm9v\r\nYg==", lines, "foob"},
        {"Zm\n9v\rYg=\r\n=", lines, "foob"},
        {"Zm9v Yg==", lines, std::nullopt},
        {"Zm9v\tYg==", lines, std::nullopt},
        {"Zg=\r\n", lines, std::nullopt},
        // Missing padding where the rules allow it; a single leftover character never decodes.
        {"Zg", loose, "f"},
        {"Zm8", loose, "fo"},
        {"Zm8=", loose, "fo"},
        {"Zm9vY", loose, std::nullopt},
        {"Zg===", loose, std::nullopt},
        {"Zg=x", loose, std::nullopt},
        {"Zm9v\nYmE", loose, "fooba"},
        // Unused bits: ignored unless the rules want the one canonical text.
        {"Zh==", strict, "f"},
        {"Zh==", canonical, std::nullopt},
        {"Zm9=", strict, "fo"},
        {"Zm9=", canonical, std::nullopt},
        {"Zm8=", canonical, "fo"},
        {"", canonical, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.Text, c.Rules), c.Expected) << '"' << c.Text << '"';
}

}  // namespace
}  // namespace lorivan::platform
