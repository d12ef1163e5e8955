// Strict DER parsing of bundle signatures and their verification with the channel keys.
#include <gtest/gtest.h>

#include "offline/Shell.h"
#include "tests/bundles/BundleKit.h"

namespace lorivan::bundles_test {
namespace {

using offline::ParseDerSignature;
using offline::TBundleError;
using offline::VerifySignature;

// Takes integers so that bytes from 0x80 up need no cast where they are listed, and appends them
// one by one so that zero bytes stay in the string, where a plain literal would end at the first
// one.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// A sequence of two integers with the given contents.
std::string Der(const std::string& r, const std::string& s) {
    // Each length fits one byte: the largest body built here is two integers of 33 bytes, 2 + 33 +
    // 2 + 33 = 70, well under 128, where DER needs the long form.
    std::string body = Bytes({0x02, static_cast<int>(r.size())}) + r +
                       Bytes({0x02, static_cast<int>(s.size())}) + s;
    return Bytes({0x30, static_cast<int>(body.size())}) + body;
}

// Built with a count, because a string made from a literal holding just a zero byte would be
// empty.
const std::string kZero(1, '\0');

struct TDerCase {
    const char* What;
    std::string Der;
};

TEST(DerSignature, RefusesEveryEncodingFault) {
    const std::string r32(32, '\x11');
    // 32 bytes with the top bit set, so as a DER integer it needs a zero byte in front, which
    // makes 33.
    const std::string high32 = "\x80" + std::string(31, '\x22');
    const TDerCase cases[] = {
        {"shorter than 8 bytes", Bytes({0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x00})},
        {"longer than 72 bytes", Der(kZero + high32, kZero + high32) + Bytes({0x00})},
        {"not a sequence", Bytes({0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01})},
        {"sequence length one short", Bytes({0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01})},
        {"sequence length one long", Bytes({0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01})},
        {"first integer tag wrong", Bytes({0x30, 0x06, 0x03, 0x01, 0x01, 0x02, 0x01, 0x01})},
        {"second integer tag wrong", Bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x01})},
        {"integer length zero", Bytes({0x30, 0x07, 0x02, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01})},
        {"integer length beyond the data", Bytes({0x30, 0x06, 0x02, 0x05, 0x01, 0x02, 0x01, 0x01})},
        {"integer length 34", Der(std::string(34, '\x01'), "\x01")},
        {"negative r", Der("\x80", "\x01")},
        {"negative s", Der("\x01", "\xff\x01")},
        {"leading zero before a small byte", Der(Bytes({0x00, 0x7f}), "\x01")},
        {"leading zero in s before a small byte", Der("\x01", Bytes({0x00, 0x01, 0x02}))},
        {"a lone zero byte", Der(Bytes({0x00}), "\x01")},
        {"r of 33 bytes without a sign byte", Der(std::string(33, '\x01'), "\x01")},
        {"s longer than 32 bytes", Der("\x01", std::string(33, '\x7f'))},
        {"trailing byte after s", [] {
             // The valid 8 bytes grow to 9 and the sequence length is set to 7, so the outer
             // length agrees and only the byte left over after s can cause the refusal.
             std::string d = Der("\x01", "\x01") + Bytes({0x00});
             d[1] = static_cast<char>(d.size() - 2);
             return d;
         }()},
        {"second integer missing", Bytes({0x30, 0x06, 0x02, 0x04, 0x01, 0x01, 0x01, 0x01})},
        {"second integer without a length byte", Bytes({0x30, 0x06, 0x02, 0x03, 0x01, 0x01, 0x01, 0x02})},
    };
    for (const auto& c : cases) EXPECT_FALSE(ParseDerSignature(c.Der).has_value()) << c.What;
}

TEST(DerSignature, AcceptsMinimalAndSignByteFormsRightAligned) {
    auto small = ParseDerSignature(Bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x7f}));
    ASSERT_TRUE(small);
    // The result is r and s in 32 bytes each, padded with zeros on the left, so a one-byte r ends
    // up at index 31 and a one-byte s at index 63.
    platform::TBytes expected(64, 0);
    expected[31] = 0x01;
    expected[63] = 0x7f;
    EXPECT_EQ(*small, expected);

    const std::string high32 = "\x80" + std::string(31, '\x22');
    // The longest accepted form, 72 bytes: both zero sign bytes are dropped, so 0x80 lands at 0
    // and 32.
    auto full = ParseDerSignature(Der(kZero + high32, kZero + high32));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 64u);
    EXPECT_EQ((*full)[0], 0x80);
    EXPECT_EQ((*full)[32], 0x80);
    EXPECT_EQ((*full)[63], 0x22);
    // Leading zero with a high byte after it, at the shortest length.
    auto signByte = ParseDerSignature(Der(Bytes({0x00, 0x80}), "\x01"));
    ASSERT_TRUE(signByte);
    EXPECT_EQ((*signByte)[31], 0x80);
    EXPECT_EQ((*signByte)[30], 0x00);
}

class SignatureVerification : public ::testing::Test {
protected:
    TKeys Keys;
    TTestCrypto Crypto;
    // Reads Keys, so it has to be declared after them; Context below holds the addresses of Crypto
    // and Resources and therefore comes last.
    TMapResources Resources = BuiltinResourcesFor(Keys, 100);
    offline::TBundleContext Context{&Crypto, nullptr, &Resources};
};

TEST_F(SignatureVerification, AcceptsOpenSslSignaturesUnderTheRightKeyOnly) {
    // Many signatures, so that both short (no sign byte) and long integers occur.
    for (int i = 0; i < 64; ++i) {
        std::string payload = "{\"n\":" + std::to_string(i) + "}";
        std::string offlineSig = Keys.Offline.Sign(payload);
        std::string desktopSig = Keys.Desktop.Sign(payload);
        // The flag picks the key: false checks against the offline key, true against the desktop
        // key, so the crossed pairs below must throw.
        EXPECT_NO_THROW(VerifySignature(Context, payload, offlineSig, false)) << i;
        EXPECT_NO_THROW(VerifySignature(Context, payload, desktopSig, true)) << i;
        EXPECT_THROW(VerifySignature(Context, payload, offlineSig, true), TBundleError) << i;
        EXPECT_THROW(VerifySignature(Context, payload, desktopSig, false), TBundleError) << i;
        EXPECT_THROW(VerifySignature(Context, payload + " ", offlineSig, false), TBundleError) << i;
    }
}

TEST_F(SignatureVerification, RefusesKeysOfTheWrongShape) {
    const std::string payload = "{}";
    const std::string signature = Keys.Offline.Sign(payload);
    const std::string good = Keys.Offline.PublicDer();
    // The edits below rely on this layout: the 91 bytes end in a marker byte and two 32-byte
    // coordinates, which puts the marker at index 91 - 65 = 26.
    ASSERT_EQ(good.size(), 91u);
    struct TKeyCase {
        const char* What;
        std::optional<std::string> Key;
    } cases[] = {
        {"missing", std::nullopt},
        {"90 bytes", good.substr(0, 90)},
        {"92 bytes", good + '\0'},
        {"compressed point marker", [&] { std::string k = good; k[26] = 0x02; return k; }()},
        {"another curve's identifier", [&] { std::string k = good; k[22] = 0x22; return k; }()},
    };
    for (const auto& c : cases) {
        // A copy for each case keeps the fixture's resources whole for the last check.
        TMapResources resources = Resources;
        if (c.Key) resources.Items["OFFKEY"] = *c.Key;
        else resources.Items.erase("OFFKEY");
        offline::TBundleContext context{&Crypto, nullptr, &resources};
        EXPECT_THROW(VerifySignature(context, payload, signature, false), TBundleError) << c.What;
    }
    // The same signature passes with the untouched key, so the refusals above come from the key
    // alone.
    EXPECT_NO_THROW(VerifySignature(Context, payload, signature, false));
}

TEST_F(SignatureVerification, TheErrorCarriesTheBundleText) {
    try {
        VerifySignature(Context, "x", "bad", false);
        FAIL() << "accepted";
    } catch (const TBundleError& e) {
        // The text is UTF-8 with its accented letters as hex escapes, so the comparison does not
        // depend on how the compiler reads the source file.
        EXPECT_STREQ(e.what(), "Neplatn\xC3\xA9 vyd\xC3\xA1n\xC3\xAD offline rozhran\xC3\xAD.");
    }
}

}  // namespace
}  // namespace lorivan::bundles_test
