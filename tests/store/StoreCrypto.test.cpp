// The store's crypto seam against published vectors, run against both implementations:
// OpenSSL in the Linux build (label store), libgcrypt in the Windows build under Wine
// (label windows). A page sealed by the Linux store must open with either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "store/crypto/StoreCrypto.h"

namespace lorivan::store::crypto::test {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Characters that are not hex digits are dropped before pairing, so a vector may be split or
// spaced freely. Digits are then read two at a time, and a leftover single digit is ignored: "0a1"
// gives the one byte 0x0a.
TBytes Hex(const std::string& text) {
    TBytes out;
    std::string digits;
    // The cast to unsigned char is required: std::isxdigit has undefined behaviour for a negative
    // char other than EOF.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

TBytes Text(const std::string& text) { return TBytes(text.begin(), text.end()); }

TBytes Repeat(std::uint8_t byte, std::size_t count) { return TBytes(count, byte); }

// Builds the ascending byte runs used for keys. Counting(0x80, 32) gives 0x80 to 0x9f, and the
// cast makes a run that passes 0xff continue at 0x00.
TBytes Counting(std::uint8_t first, std::size_t count) {
    TBytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// The input must hold at least key.size() bytes, because the copy takes exactly that many from its
// front. Bytes beyond that are ignored.
TKeyBytes Key(const TBytes& bytes) {
    TKeyBytes key{};
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(key.size()), key.begin());
    return key;
}

// Turns the fixed-size digest into a vector so that it can be compared directly with what Hex
// returns.
TBytes Of(const TDigest& digest) { return TBytes(digest.begin(), digest.end()); }

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// RFC 8439, 2.8.2: the AEAD construction's example.
struct TAeadVector {
    // The member Key hides the function of the same name inside this struct, so the call has to be
    // qualified.
    TKeyBytes Key = crypto::test::Key(Counting(0x80, 32));
    TBytes Nonce = Hex("070000004041424344454647");
    TBytes Aad = Hex("50515253c0c1c2c3c4c5c6c7");
    TBytes Plain = Text(kSunscreen);
    // The ciphertext is as long as the plaintext, since the cipher is a stream cipher. The tag is
    // kept apart in Tag, as Seal and Open also take it through a separate pointer.
    TBytes Sealed = Hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
    TBytes Tag = Hex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(StoreCrypto, ChaCha20Poly1305SealsAndOpensTheRfcExample) {
    const TAeadVector v;
    TAead aead(v.Key);
    ASSERT_TRUE(aead.Ok());
    TBytes out(v.Plain.size());
    TBytes tag(kTagBytes);
    ASSERT_TRUE(aead.Seal(v.Nonce.data(), v.Aad.data(), v.Aad.size(), v.Plain.data(), v.Plain.size(), out.data(), tag.data()));
    EXPECT_EQ(out, v.Sealed);
    EXPECT_EQ(tag, v.Tag);

    TBytes plain(v.Sealed.size());
    // Opens the published ciphertext and tag rather than the output of Seal above, so an error
    // that Seal and Open shared could not cancel itself out.
    ASSERT_TRUE(aead.Open(v.Nonce.data(), v.Aad.data(), v.Aad.size(), v.Sealed.data(), v.Sealed.size(), plain.data(), v.Tag.data()));
    EXPECT_EQ(plain, v.Plain);

    // In place, as the page cipher works, and the same object again for a second message.
    TBytes inPlace = v.Plain;
    // Input and output are the same buffer here. The nonce is the same as in the first call too,
    // so an equal result shows that nothing from the earlier messages carried over into this one.
    ASSERT_TRUE(aead.Seal(v.Nonce.data(), v.Aad.data(), v.Aad.size(), inPlace.data(), inPlace.size(), inPlace.data(), tag.data()));
    EXPECT_EQ(inPlace, v.Sealed);
    // The tag passed in is the one the in-place Seal has just written, which makes this a full
    // round trip through one buffer.
    ASSERT_TRUE(aead.Open(v.Nonce.data(), v.Aad.data(), v.Aad.size(), inPlace.data(), inPlace.size(), inPlace.data(), tag.data()));
    EXPECT_EQ(inPlace, v.Plain);
}

TEST(StoreCrypto, AnAlteredMessageTagOrContextIsRefused) {
    const TAeadVector v;
    TAead aead(v.Key);
    ASSERT_TRUE(aead.Ok());
    // Each row damages exactly one input and leaves the other three at npos, so a refusal can be
    // traced to that input. The offsets lie within their buffers, and 15 and 11 are the last bytes
    // of the tag and the nonce, which a comparison or copy that stopped short would miss.
    const struct {
        const char* Name;
        std::size_t SealedFlip, TagFlip, AadFlip, NonceFlip;  // byte to flip, npos: none
    } cases[] = {
        {"ciphertext", 40, std::string::npos, std::string::npos, std::string::npos},
        {"tag", std::string::npos, 15, std::string::npos, std::string::npos},
        {"associated data", std::string::npos, std::string::npos, 0, std::string::npos},
        {"nonce", std::string::npos, std::string::npos, std::string::npos, 11},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case keep the flips from adding up; otherwise a later row could be
        // refused because of an earlier one.
        TBytes sealed = v.Sealed, tag = v.Tag, aad = v.Aad, nonce = v.Nonce;
        if (c.SealedFlip != std::string::npos) sealed[c.SealedFlip] ^= 1;
        // Flips the top bit where the other inputs have the lowest one flipped: the last tag byte
        // 0x91 becomes 0x11.
        if (c.TagFlip != std::string::npos) tag[c.TagFlip] ^= 0x80;
        if (c.AadFlip != std::string::npos) aad[c.AadFlip] ^= 1;
        if (c.NonceFlip != std::string::npos) nonce[c.NonceFlip] ^= 1;
        TBytes out(sealed.size());
        EXPECT_FALSE(aead.Open(nonce.data(), aad.data(), aad.size(), sealed.data(), sealed.size(), out.data(), tag.data()))
            << c.Name;
    }
    // A refusal leaves the object usable for the next message.
    TBytes out(v.Sealed.size());
    EXPECT_TRUE(aead.Open(v.Nonce.data(), v.Aad.data(), v.Aad.size(), v.Sealed.data(), v.Sealed.size(), out.data(), v.Tag.data()));
    // Another key opens nothing.
    TAead other(Key(Counting(0x81, 32)));
    // The key runs from 0x81 to 0xa0 while nonce, context, ciphertext and tag are all the genuine
    // ones, so the key is the sole reason for the refusal.
    EXPECT_FALSE(other.Open(v.Nonce.data(), v.Aad.data(), v.Aad.size(), v.Sealed.data(), v.Sealed.size(), out.data(), v.Tag.data()));
}

TEST(StoreCrypto, AnEmptyMessageStillCarriesATagOverItsContext) {
    TAead aead(Key(Counting(0, 32)));
    const TBytes nonce(kNonceBytes, 1);
    const TBytes aad = Text("LVB1/empty");
    // Gives Seal and Open a real address to go with a length of 0. The data() of an empty vector
    // may be null.
    std::uint8_t none = 0;
    TBytes tag(kTagBytes);
    ASSERT_TRUE(aead.Seal(nonce.data(), aad.data(), aad.size(), &none, 0, &none, tag.data()));
    EXPECT_TRUE(aead.Open(nonce.data(), aad.data(), aad.size(), &none, 0, &none, tag.data()));
    // Same length as the sealed context with just the last letter changed, so the refusal has to
    // come from the content of the context and not from its size.
    const TBytes otherAad = Text("LVB1/emptx");
    EXPECT_FALSE(aead.Open(nonce.data(), otherAad.data(), otherAad.size(), &none, 0, &none, tag.data()));
}

TEST(StoreCrypto, ChaCha20KeystreamMatchesTheRfcVectors) {
    // Counter is the number of the first 64-byte keystream block. Where Plain is all zeros, XOR
    // leaves the keystream itself in the buffer, so Expected is the raw block.
    const struct {
        const char* Name;
        TBytes Key, Nonce;
        std::uint32_t Counter;
        TBytes Plain, Expected;
    } cases[] = {
        // RFC 8439, 2.4.2: the encryption example.
        {"2.4.2", Counting(0, 32), Hex("000000000000004a00000000"), 1, Text(kSunscreen),
         Hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
             "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
             "5af90bbf74a35be6b40b8eedf2785e42874d")},
        // RFC 8439, A.1 test vector 1: the bare keystream of the zero key, block 0.
        {"A.1 #1", Repeat(0, 32), Repeat(0, 12), 0, Repeat(0, 64),
         Hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a37"
             "6a43b8f41518a11cc387b669b2ee6586")},
        // RFC 8439, A.1 test vector 2: the same key and nonce from block 1 on.
        {"A.1 #2", Repeat(0, 32), Repeat(0, 12), 1, Repeat(0, 64),
         Hex("9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d5"
             "31ed1f28510afb45ace10a1f4b794d6f")},
    };
    for (const auto& c : cases) {
        TKeystream stream(Key(c.Key));
        ASSERT_TRUE(stream.Ok()) << c.Name;
        // Xor overwrites its buffer, so it works on a copy and c.Plain stays intact for the
        // comparison after the second call.
        TBytes data = c.Plain;
        ASSERT_TRUE(stream.Xor(c.Nonce.data(), c.Counter, data.data(), data.size())) << c.Name;
        EXPECT_EQ(data, c.Expected) << c.Name;
        // The stream starts afresh with each call: the same call undoes it.
        ASSERT_TRUE(stream.Xor(c.Nonce.data(), c.Counter, data.data(), data.size())) << c.Name;
        EXPECT_EQ(data, c.Plain) << c.Name;
    }
}

TEST(StoreCrypto, HmacSha256MatchesRfc4231) {
    // The key lengths cover both ways HMAC prepares a key. Keys of 4, 20 and 25 bytes are padded
    // to SHA-256's 64-byte block, while those of 131 bytes are hashed first. Case 5 of the RFC
    // publishes a truncated MAC, whereas the rows here compare whole 32-byte digests.
    const struct {
        const char* Name;
        TBytes Key, Data, Mac;
    } cases[] = {
        {"1", Repeat(0x0b, 20), Text("Hi There"), Hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
        {"2", Text("Jefe"), Text("what do ya want for nothing?"),
         Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
        {"3", Repeat(0xaa, 20), Repeat(0xdd, 50), Hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe")},
        {"4", Counting(0x01, 25), Repeat(0xcd, 50), Hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b")},
        {"6", Repeat(0xaa, 131), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         Hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
        {"7", Repeat(0xaa, 131),
         Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
              "be hashed before being used by the HMAC algorithm."),
         Hex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Of(HmacSha256(c.Key.data(), c.Key.size(), c.Data.data(), c.Data.size())), c.Mac) << "case " << c.Name;
}

TEST(StoreCrypto, Sha256TakesPartsAndGivesItsDigestMidway) {
    // At 56 bytes the text fits in one 64-byte block, but SHA-256 padding needs at least 9 more
    // bytes, so the hash runs into a second block.
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    TSha256Stream stream;
    ASSERT_TRUE(stream.Ok());
    // Digest may be asked for before the first Update and then gives the hash of empty input. The
    // updates below continue on the same stream, so that call must leave its state untouched.
    EXPECT_EQ(Of(stream.Digest()), Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    ASSERT_TRUE(stream.Update("ab", 2));
    ASSERT_TRUE(stream.Update("c", 1));
    EXPECT_EQ(Of(stream.Digest()), Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The digest of a part does not end the stream.
    TSha256Stream whole;
    // Feeds 5 bytes at a time, and std::min trims the last piece: it starts at 55 and holds 1
    // byte. Taking a digest after each piece would spoil the final value if Digest finished the
    // running state instead of a copy.
    for (std::size_t at = 0; at < twoBlocks.size(); at += 5) {
        ASSERT_TRUE(whole.Update(twoBlocks.data() + at, std::min<std::size_t>(5, twoBlocks.size() - at)));
        (void)whole.Digest();
    }
    EXPECT_EQ(Of(whole.Digest()), Hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
}

// A database page as the Linux store sealed it (SealPage in store/CipherVfs.cpp): 4,064
// bytes sealed, then the 12-byte nonce, the 16-byte tag and 4 zero bytes. Its key, id,
// number and plain bytes are below; the associated data is "LVP2", the database id and
// the page number (little-endian).
constexpr std::size_t kPage = 4096;
// The 32 bytes left out are the trailer of nonce, tag and zero bytes, 12 + 16 + 4, so 4,064 bytes
// remain.
constexpr std::size_t kSealedPart = kPage - 32;

// A file that cannot be opened gives an empty vector and no error, so the caller has to check the
// size. LORIVAN_CRYPTO_VECTORS must be defined by the build as a string holding the directory.
TBytes ReadVector(const char* name) {
    const std::string path = std::string(LORIVAN_CRYPTO_VECTORS) + "/" + name;
    TBytes out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buffer[4096];
        // fread returns 0 at the end of the file and on a read error alike, so an error shows up
        // as a short result.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return out;
}

TEST(StoreCrypto, APageTheLinuxStoreSealedOpensHere) {
    TBytes page = ReadVector("linux-sealed-page.bin");
    // This has to stop the test, because the nonce and tag pointers below are computed from a full
    // page.
    ASSERT_EQ(page.size(), kPage) << "the vector file is missing";
    TBytes id(16);
    // Gives the bytes 0x00, 0x11, 0x22 and so on up to 0xff, which is 0x11 times i.
    for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0x10 * i + i);
    TBytes aad = Text("LVP2");
    aad.insert(aad.end(), id.begin(), id.end());
    // Page number 7 with its low byte first. The context is now 4 + 16 + 4 = 24 bytes long, with
    // the number at offsets 20 to 23.
    for (std::uint8_t b : {7, 0, 0, 0}) aad.push_back(b);
    TBytes plain(kSealedPart);
    // The plaintext starts 3, 10, 17 and wraps at 256: i = 37 gives 262, stored as 6.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);

    TAead aead(Key(Counting(0xA0, 32)));
    // Nonce and tag point into page rather than at copies, so page must stay alive and unchanged
    // to the end of the test.
    const std::uint8_t* nonce = page.data() + kSealedPart;
    const std::uint8_t* tag = nonce + kNonceBytes;
    TBytes opened(kSealedPart);
    ASSERT_TRUE(aead.Open(nonce, aad.data(), aad.size(), page.data(), kSealedPart, opened.data(), tag));
    EXPECT_EQ(opened, plain);
    // Sealing the same bytes under the same nonce here gives the Linux store's bytes.
    TBytes again(kSealedPart);
    TBytes againTag(kTagBytes);
    // Repeating a nonce under one key is acceptable here because the message and context are the
    // same as well: the cipher is deterministic, so the bytes must come out identical.
    ASSERT_TRUE(aead.Seal(nonce, aad.data(), aad.size(), plain.data(), plain.size(), again.data(), againTag.data()));
    // The comparison covers the 4,064 bytes of again and leaves out the page trailer; the tag is
    // compared on its own below.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), page.begin()));
    EXPECT_TRUE(std::equal(againTag.begin(), againTag.end(), tag));
    // The page is bound to its number.
    aad[20] = 8;
    // Offset 20 is the low byte of the page number, after 4 bytes of text and 16 of id, so the
    // context now names page 8 while the page was sealed as 7.
    EXPECT_FALSE(aead.Open(nonce, aad.data(), aad.size(), page.data(), kSealedPart, opened.data(), tag));
}

}  // namespace
}  // namespace lorivan::store::crypto::test
