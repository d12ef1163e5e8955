// SHA-256 and ECDSA P-256 verification on OpenSSL.
#include "platform/linux/OpenSslCrypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace lorivan::platform::linux_ {
namespace {

// Checks hashing against known digests and signature verification against keys made on the spot.
// TKey generates a key pair, exports its public half as DER and signs messages in the raw form
// that VerifyP256Sha256 takes. The verification test first proves that a genuine triple of key,
// message and signature is accepted, then feeds in damaged or mismatched ones that must be
// refused. TKey owns its EVP_PKEY and frees it when it goes.
struct TKey {
    EVP_PKEY* Key = nullptr;
    explicit TKey(const char* curve) : Key(EVP_EC_gen(curve)) {}
    ~TKey() { EVP_PKEY_free(Key); }
    TBytes PublicDer() const {
        // With a null pointer i2d_PUBKEY allocates the buffer itself, so it has to be released
        // with OPENSSL_free after copying.
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(Key, &der);
        TBytes out(der, der + n);
        OPENSSL_free(der);
        return out;
    }
    // r||s, 32 bytes each, from OpenSSL's DER signature.
    TBytes SignRaw(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t size = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, Key);
        // Without a buffer this call only reports the largest possible size. The second call sets
        // `size` to the real length, which can be smaller because DER integers vary in length.
        EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        TBytes der(size);
        EVP_DigestSign(ctx, der.data(), &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy and not the vector's
        // own.
        const unsigned char* in = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size));
        TBytes raw(64);
        // r and s are borrowed from `sig`, so they are copied before it is freed. Padding to 32
        // bytes keeps leading zeros, without which s would not start at offset 32.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return raw;
    }
};

TEST(OpenSslCrypto, Sha256MatchesTheStandardVectors) {
    TOpenSslCrypto crypto;
    EXPECT_EQ(HexLower(crypto.Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HexLower(crypto.Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Embedded zero bytes are hashed, not taken as the end of the text.
    EXPECT_NE(crypto.Sha256(std::string("a\0b", 3)), crypto.Sha256("a"));
    // These texts differ only after the zero byte, so a hash that stopped there would make them
    // equal.
    EXPECT_NE(crypto.Sha256(std::string("a\0b", 3)), crypto.Sha256(std::string("a\0c", 3)));
}

// The seam-free helper gives the same text as the seam for the same bytes.
TEST(OpenSslCrypto, Sha256HexAgreesWithTheSeam) {
    TOpenSslCrypto crypto;
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const std::string text : {std::string(), std::string("a\0b", 3), std::string(1000, '\xFF')})
        EXPECT_EQ(Sha256Hex(text), HexLower(crypto.Sha256(text))) << text.size() << " bytes";
}

TEST(OpenSslCrypto, VerifiesP256SignaturesAndRefusesEverythingElse) {
    TOpenSslCrypto crypto;
    const TKey key("P-256"), other("P-256"), p384("P-384");
    const std::string message = "release.json contents";
    const TBytes signature = key.SignRaw(message);
    const TBytes publicKey = key.PublicDer();
    // 91 bytes are a 26-byte DER header and a 65-byte uncompressed point: one marker byte and two
    // 32-byte coordinates.
    EXPECT_EQ(publicKey.size(), 91u);
    EXPECT_TRUE(crypto.VerifyP256Sha256(publicKey, message, signature));

    TBytes flipped = signature;
    // Byte 10 lies within r; the length stays 64.
    flipped[10] ^= 1;
    TBytes trailing = publicKey;
    trailing.push_back(0);
    struct TCase {
        const char* Label;
        TBytes Key;
        std::string Message;
        TBytes Signature;
    };
    // The garbage key has the right length of 91 and the zero signature the right length of 64, so
    // checking sizes alone would not refuse them.
    const TCase refused[] = {
        {"other message", publicKey, message + " ", signature},
        {"other key", other.PublicDer(), message, signature},
        {"damaged signature", publicKey, message, flipped},
        {"short signature", publicKey, message, TBytes(signature.begin(), signature.end() - 1)},
        {"empty signature", publicKey, message, {}},
        {"zero signature", publicKey, message, TBytes(64, 0)},
        {"P-384 key", p384.PublicDer(), message, p384.SignRaw(message)},
        {"garbage key", TBytes(91, 0x30), message, signature},
        {"key with trailing bytes", trailing, message, signature},
        {"empty key", {}, message, signature},
    };
    for (const auto& c : refused) EXPECT_FALSE(crypto.VerifyP256Sha256(c.Key, c.Message, c.Signature)) << c.Label;
}

}  // namespace
}  // namespace lorivan::platform::linux_
