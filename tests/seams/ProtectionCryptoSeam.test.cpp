// Data protection and crypto on both platforms: a sealed secret opens with its entropy only
// and never from a damaged blob; SHA-256 and P-256 verification agree with fixed vectors.
#include <gtest/gtest.h>

#include <string_view>

#include "tests/seams/Seams.h"

namespace lorivan::tests {
namespace {

using platform::TBytes;
using namespace std::string_view_literals;

TBytes BytesOf(std::string_view text) { return TBytes(text.begin(), text.end()); }

// Takes two digits a step, so "3059" gives the bytes 0x30 and 0x59. The bound i + 1 < size drops
// an odd last digit instead of reading past the end, and std::stoi throws where a pair does not
// start with a hex digit.
TBytes FromHex(std::string_view hex) {
    TBytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(ProtectionSeam, ASealedSecretOpensWithItsEntropyOnly) {
    TTestSeams seams("protect");
    auto& protection = seams.Protection();
    const TBytes secret = BytesOf("{\"Login\":\"jana\",\"Password\":\"tajné-heslo\"}");
    // The sv suffix keeps the embedded zero bytes; from a plain char pointer the view would end at
    // the first one and the entropy would shrink to "h". Here all 20 bytes, two for each of ten
    // characters, take part.
    const TBytes entropy = BytesOf("h\0t\0t\0p\0s\0:\0/\0/\0m\0/\0"sv);
    const TBytes blob = protection.Protect(secret, entropy, "Lorivan CEF", true);
    const std::string blobText(blob.begin(), blob.end());
    // Guards against a blob that merely wraps the plain text: the password must not appear in it
    // byte for byte.
    EXPECT_EQ(blobText.find("tajné-heslo"), std::string::npos);

    const auto opened = protection.Unprotect(blob, entropy, true);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened == secret);

    // Near misses, each of which must fail: no entropy, one letter in another case, the last
    // character cut off (18 bytes instead of 20), and the same URL with one byte per character.
    for (const TBytes& other : {TBytes{}, BytesOf("H\0t\0t\0p\0s\0:\0/\0/\0m\0/\0"sv),
                                BytesOf("h\0t\0t\0p\0s\0:\0/\0/\0m\0"sv), BytesOf("https://m/")})
        EXPECT_FALSE(protection.Unprotect(blob, other, true));

    // A byte of the sealed content near the end (headers differ: DPAPI leaves its key and
    // provider ids unauthenticated, as they only name the key).
    TBytes damaged = blob;
    // Flipping one bit keeps the length, so the refusal has to come from a check of the content.
    // The two calls after it cover a blob one byte short and an empty one.
    damaged[damaged.size() - 20] ^= 0x01;
    EXPECT_FALSE(protection.Unprotect(damaged, entropy, true));
    EXPECT_FALSE(protection.Unprotect(TBytes(blob.begin(), blob.end() - 1), entropy, true));
    EXPECT_FALSE(protection.Unprotect({}, entropy, true));
}

// A key made once with OpenSSL: its SubjectPublicKeyInfo, a message and r || s.
constexpr std::string_view kPublicKey =
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004ccdfe87bb711f838644041e1890ce7ca1f7ff2"
    "7fe17a1334cf2e8b7150c6a54e0b6a8bda8e0e795e0b9c95307c17abfc3838b1756b4c88389ce4c99c0d7b871f";
constexpr std::string_view kMessage = "Lorivan bundle release.json";
constexpr std::string_view kSignature =
    "c8336c82818fa88ba288455b50958d02f8d8ca82ff59b5ff03c690eeb67886a1"
    "6f5cf55490f86d4481e0d951445ec8647a9a726e4321abde7132e745d58a5aff";

TEST(CryptoSeam, Sha256AndP256VerificationAgreeWithFixedVectors) {
    TTestSeams seams("crypto");
    auto& crypto = seams.Crypto();
    EXPECT_EQ(platform::HexLower(crypto.Sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The empty message is a valid input with a digest of its own, not an error.
    EXPECT_EQ(platform::HexLower(crypto.Sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::Sha256Hex("abc"), platform::HexLower(crypto.Sha256("abc")));

    const TBytes key = FromHex(kPublicKey), signature = FromHex(kSignature);
    // Fatal on purpose: the cases below index into copies of the key, up to k[50], and rely on
    // this length.
    ASSERT_EQ(key.size(), 91u);
    EXPECT_TRUE(crypto.VerifyP256Sha256(key, kMessage, signature));

    // Each case changes one thing in the vector that has just verified, so a wrong acceptance
    // points to that one check. The index picks the part: the signature is 64 bytes, r in 0 to 31
    // and s in 32 to 63, hence s[5] and s[60].
    const struct {
        const char* Why;
        TBytes Key, Signature;
        std::string Message;
    } refused[] = {
        {"another message", key, signature, std::string(kMessage) + " "},
        {"r changed", key, [&] { TBytes s = signature; s[5] ^= 1; return s; }(), std::string(kMessage)},
        {"s changed", key, [&] { TBytes s = signature; s[60] ^= 1; return s; }(), std::string(kMessage)},
        {"short signature", key, TBytes(signature.begin(), signature.end() - 1), std::string(kMessage)},
        {"point changed", [&] { TBytes k = key; k[50] ^= 1; return k; }(), signature, std::string(kMessage)},
        {"compressed point tag", [&] { TBytes k = key; k[26] = 0x02; return k; }(), signature, std::string(kMessage)},
        {"another curve's prefix", [&] { TBytes k = key; k[22] ^= 1; return k; }(), signature, std::string(kMessage)},
        {"short key", TBytes(key.begin(), key.end() - 1), signature, std::string(kMessage)},
    };
    // Why is printed on failure, since the loop alone would not show which case was accepted.
    for (const auto& c : refused) EXPECT_FALSE(crypto.VerifyP256Sha256(c.Key, c.Message, c.Signature)) << c.Why;
}

}  // namespace
}  // namespace lorivan::tests
