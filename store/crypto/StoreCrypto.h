// The store's cryptography: the ChaCha20-Poly1305 seal of database pages and blob chunks,
// the ChaCha20 keystream that masks WAL frame headers, HMAC-SHA-256 key derivation and
// SHA-256 digests of stored files. Random bytes and wiping come from platform/Random.h
// and platform/DataProtection.h.
//
// OpenSSL implements it on Linux (OpenSslStoreCrypto.cpp). The Windows build uses
// libgcrypt (GcryptStoreCrypto.cpp): CNG has ChaCha20-Poly1305 only on recent Windows
// builds and Wine has none, so a library of the program's own is the portable choice.
// Both follow RFC 8439 byte for byte, so a file one sealed the other opens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lorivan::store::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

using TKeyBytes = std::array<std::uint8_t, kKeyBytes>;
using TDigest = std::array<std::uint8_t, 32>;

// ChaCha20-Poly1305 (RFC 8439) under one key, set once: each message brings only its
// nonce, which is what the page cipher needs for thousands of pages per second. One
// object serves one thread at a time. `in` and `out` may be the same buffer.
class TAead {
public:
    explicit TAead(const TKeyBytes& key);
    ~TAead();
    TAead(const TAead&) = delete;
    TAead& operator=(const TAead&) = delete;

    // False when the library could not set the cipher up; no call then succeeds.
    bool Ok() const;
    bool Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize, const std::uint8_t* in,
              std::size_t size, std::uint8_t* out, std::uint8_t* tag);
    // False when the tag does not match (or on a library failure); `out` is then unusable.
    bool Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize, const std::uint8_t* in,
              std::size_t size, std::uint8_t* out, const std::uint8_t* tag);

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// The plain ChaCha20 keystream (RFC 8439: 32-bit block counter, 96-bit nonce) under one key.
class TKeystream {
public:
    explicit TKeystream(const TKeyBytes& key);
    ~TKeystream();
    TKeystream(const TKeystream&) = delete;
    TKeystream& operator=(const TKeystream&) = delete;

    bool Ok() const;
    // XORs `size` bytes at `data` with the stream of `nonce` from block `counter` on.
    bool Xor(const std::uint8_t* nonce, std::uint32_t counter, std::uint8_t* data, std::size_t size);

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// HMAC-SHA-256 (RFC 2104); all zeros only if the library failed.
TDigest HmacSha256(const void* key, std::size_t keySize, const void* data, std::size_t size);

// SHA-256 of data that arrives in parts.
class TSha256Stream {
public:
    TSha256Stream();
    ~TSha256Stream();
    TSha256Stream(const TSha256Stream&) = delete;
    TSha256Stream& operator=(const TSha256Stream&) = delete;

    bool Ok() const;
    bool Update(const void* data, std::size_t size);
    // The digest of everything so far; the stream may go on taking parts.
    TDigest Digest() const;

private:
    struct TState;
    std::unique_ptr<TState> F;
};

}  // namespace lorivan::store::crypto
