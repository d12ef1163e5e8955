/*
 * Hashes data and checks P-256 signatures through Windows CNG. Small wrapper classes hold the CNG
 * handles and release them on every return path, so a failed step can simply return. Verification
 * checks the key's fixed header, rebuilds the key in CNG's own layout, hashes the message and
 * checks the signature against that digest. Sha256 throws when hashing fails, while verification
 * answers false for any failure.
 */
#include "platform/win/CngCrypto.h"

#include "platform/win/WinText.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstring>

namespace lorivan::platform::win {

namespace {

// Bytes in one 256-bit number: X and Y of the key, and each half of the signature.
constexpr std::size_t kCoordinate = 32;

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 00 04 ... } }.
constexpr std::uint8_t kP256SpkiPrefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// A failed open leaves the handle null, so callers must test Get() before use.
class TAlgorithm {
public:
    explicit TAlgorithm(const wchar_t* name) {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&FHandle, name, nullptr, 0)))
            FHandle = nullptr;
    }
    ~TAlgorithm() {
        if (FHandle) BCryptCloseAlgorithmProvider(FHandle, 0);
    }
    // A copy would close the same handle twice.
    TAlgorithm(const TAlgorithm&) = delete;
    TAlgorithm& operator=(const TAlgorithm&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return FHandle; }

private:
    BCRYPT_ALG_HANDLE FHandle = nullptr;
};

// Starts out null and is filled through Out(), so nothing is destroyed if the import fails. Fill
// it once only: a second handle would overwrite the first without releasing it.
class TKey {
public:
    ~TKey() {
        if (FHandle) BCryptDestroyKey(FHandle);
    }
    BCRYPT_KEY_HANDLE* Out() { return &FHandle; }
    BCRYPT_KEY_HANDLE Get() const { return FHandle; }

private:
    BCRYPT_KEY_HANDLE FHandle = nullptr;
};

// Works as TKey does. Declared after its TAlgorithm, it is destroyed before the provider closes.
class THash {
public:
    ~THash() {
        if (FHandle) BCryptDestroyHash(FHandle);
    }
    BCRYPT_HASH_HANDLE* Out() { return &FHandle; }
    BCRYPT_HASH_HANDLE Get() const { return FHandle; }

private:
    BCRYPT_HASH_HANDLE FHandle = nullptr;
};

}  // namespace

bool CngSha256(std::string_view data, TSha256& digest) {
    TAlgorithm sha(BCRYPT_SHA256_ALGORITHM);
    THash hash;
    // The null buffer of size 0 makes CNG allocate the hash object itself.
    if (!sha.Get() || !BCRYPT_SUCCESS(BCryptCreateHash(sha.Get(), hash.Out(), nullptr, 0, nullptr, 0, 0)))
        return false;
    // BCryptHashData takes a ULONG length: feed large inputs in pieces.
    for (std::size_t at = 0; at < data.size();) {
        // At most 1 GiB at a time: 2.5 GiB goes in as 1, 1 and 0.5. Empty data skips the loop and
        // yields the hash of the empty message.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptHashData(
                hash.Get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), piece, 0)))
            return false;
        at += piece;
    }
    return BCRYPT_SUCCESS(BCryptFinishHash(hash.Get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
}

TSha256 TCngCrypto::Sha256(std::string_view data) {
    TSha256 digest{};
    // Throws so that the zeroed digest can never pass for a real one.
    if (!CngSha256(data, digest)) throw TSystemError("SHA-256 is not available");
    return digest;
}

bool TCngCrypto::VerifyP256Sha256(const TBytes& publicKey, std::string_view message,
                                  const TBytes& signature) {
    constexpr std::size_t prefix = sizeof kP256SpkiPrefix;
    // The sizes are tested first, so the prefix comparison stays within the key. The key must have
    // 27 + 64 = 91 bytes and the signature 64, its two numbers side by side without DER wrapping.
    if (publicKey.size() != prefix + 2 * kCoordinate || signature.size() != 2 * kCoordinate ||
        !std::equal(kP256SpkiPrefix, kP256SpkiPrefix + prefix, publicKey.begin()))
        return false;

    // An 8-byte header and 64 bytes of coordinates, 72 in all. Both formats store X and Y
    // big-endian, so they are copied as they are.
    TBytes blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinate};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, publicKey.data() + prefix, 2 * kCoordinate);

    TSha256 digest{};
    if (!CngSha256(message, digest)) return false;
    TAlgorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    TKey key;
    if (!ecdsa.Get() ||
        !BCRYPT_SUCCESS(BCryptImportKeyPair(ecdsa.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.Out(),
                                            blob.data(), static_cast<ULONG>(blob.size()), 0)))
        return false;
    // ECDSA has no padding, hence the null padding info. A wrong signature and a failed call both
    // come out as false.
    return BCRYPT_SUCCESS(BCryptVerifySignature(key.Get(), nullptr, digest.data(),
                                                static_cast<ULONG>(digest.size()),
                                                const_cast<PUCHAR>(signature.data()),
                                                static_cast<ULONG>(signature.size()), 0));
}

}  // namespace lorivan::platform::win
