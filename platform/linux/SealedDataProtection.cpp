/*
 * Seals and opens blobs with a master key taken from the key store. Protect builds header, nonce,
 * cipher text and tag in one buffer; Unprotect finds the same offsets again from the stored
 * description length. Both pass the header and entropy through AssociatedData, which must give
 * identical bytes on both sides. Protect throws when it fails, while Unprotect answers nullopt
 * whether the blob is malformed, the key is missing or the tag does not match.
 */
#include "platform/linux/SealedDataProtection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace lorivan::platform::linux_ {

namespace {

constexpr std::uint8_t kMagic[4] = {'L', 'V', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kAesGcm = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The largest length that the two length bytes of the header can hold.
constexpr std::size_t kMaxDescription = 0xFFFF;

// Frees the context on each way out, exceptions included. Ctx may be null, so it is tested before
// use.
struct TCipherContext {
    EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
    ~TCipherContext() { EVP_CIPHER_CTX_free(Ctx); }
};

TBytes AssociatedData(const std::uint8_t* header, std::size_t headerSize, const TBytes& entropy) {
    TBytes aad(header, header + headerSize);
    const auto n = static_cast<std::uint32_t>(entropy.size());
    // Lowest byte first: an entropy of 3 bytes adds 3, 0, 0, 0 and then the bytes themselves.
    for (int i = 0; i < 4; ++i) aad.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    aad.insert(aad.end(), entropy.begin(), entropy.end());
    return aad;
}

}  // namespace

TSealedDataProtection::TSealedDataProtection(std::shared_ptr<IMasterKeyStore> keys)
    : FKeys(std::move(keys)) {}

TBytes TSealedDataProtection::Protect(const TBytes& plain, const TBytes& entropy,
                                      const std::string& description, bool /*noUi*/) {
    // A longer description is cut, not refused. A size of 300 is stored as 0x2C, 0x01.
    const std::size_t descSize = std::min(description.size(), kMaxDescription);
    TBytes blob(kMagic, kMagic + 4);
    blob.push_back(kVersion);
    blob.push_back(kAesGcm);
    blob.push_back(static_cast<std::uint8_t>(descSize & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(descSize >> 8));
    blob.insert(blob.end(), description.begin(), description.begin() + static_cast<long>(descSize));
    const std::size_t headerSize = blob.size();
    // Built while the blob holds just the header; it is a copy, so the blob may move in memory
    // afterwards.
    const TBytes aad = AssociatedData(blob.data(), headerSize, entropy);

    std::uint8_t nonce[kNonceSize];
    // GCM breaks down when a nonce repeats under one key, so sealing stops without fresh random
    // bytes.
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw TSystemError("no random bytes for sealing");
    blob.insert(blob.end(), nonce, nonce + kNonceSize);

    const TSecretBytes key = FKeys->LoadOrCreate();
    TCipherContext c;
    int len = 0;
    // Sized before `out` is taken, since growing the blob later would leave that pointer dangling.
    // GCM cipher text is as long as the plain text.
    blob.resize(headerSize + kNonceSize + plain.size() + kTagSize);
    std::uint8_t* out = blob.data() + headerSize + kNonceSize;
    // The nonce length must be set before the key and nonce go in, and the associated data, passed
    // with a null output, before the plain text. The tag exists only after the final call.
    const bool ok =
        c.Ctx && EVP_EncryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(c.Ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(c.Ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(c.Ctx, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.Ctx, out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
    if (!ok) throw TSystemError("sealing failed");
    return blob;
}

std::optional<TBytes> TSealedDataProtection::Unprotect(const TBytes& blob, const TBytes& entropy,
                                                       bool /*noUi*/) {
    constexpr std::size_t fixed = 4 + 1 + 1 + 2;
    // The smallest blob is 8 + 12 + 16 = 36 bytes; checking this first makes the fixed header
    // bytes readable.
    if (blob.size() < fixed + kNonceSize + kTagSize) return std::nullopt;
    if (std::memcmp(blob.data(), kMagic, 4) != 0 || blob[4] != kVersion || blob[5] != kAesGcm)
        return std::nullopt;
    // 0x2C, 0x01 gives 44 + 256 = 300, and so a header of 308 bytes.
    const std::size_t descSize = blob[6] | (std::size_t(blob[7]) << 8);
    const std::size_t headerSize = fixed + descSize;
    // The stored length is held against the real size, or cipherSize below would wrap around.
    if (blob.size() < headerSize + kNonceSize + kTagSize) return std::nullopt;
    const std::uint8_t* nonce = blob.data() + headerSize;
    const std::uint8_t* cipher = nonce + kNonceSize;
    const std::size_t cipherSize = blob.size() - headerSize - kNonceSize - kTagSize;
    // The tag is read through a copy: OpenSSL takes it as a non-const buffer.
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, cipher + cipherSize, kTagSize);
    const TBytes aad = AssociatedData(blob.data(), headerSize, entropy);

    std::optional<TSecretBytes> key;
    try {
        // Load and not LoadOrCreate: a newly made key could not open an existing blob.
        key = FKeys->Load();
    } catch (...) {
        return std::nullopt;
    }
    if (!key || key->size() != kMasterKeySize) return std::nullopt;

    TCipherContext c;
    TBytes plain(cipherSize);
    int len = 0;
    // The tag has to be set before the final call, which does the comparison.
    const bool ok =
        c.Ctx && EVP_DecryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_DecryptInit_ex(c.Ctx, nullptr, nullptr, key->data(), nonce) == 1 &&
        EVP_DecryptUpdate(c.Ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(c.Ctx, plain.data(), &len, cipher, static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(c.Ctx, plain.data() + len, &len) == 1;
    if (!ok) {
        // Decryption has already written unverified text here, so it is wiped before the refusal.
        SecureZero(plain);
        return std::nullopt;
    }
    return plain;
}

}  // namespace lorivan::platform::linux_
