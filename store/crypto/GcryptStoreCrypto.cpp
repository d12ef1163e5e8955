// The store's cryptography on libgcrypt (the Windows build). CNG offers ChaCha20-Poly1305
// only from recent Windows 10 builds on and Wine's bcrypt has neither it nor plain
// ChaCha20, so the store carries libgcrypt, linked statically. Its ChaCha20-Poly1305 and
// ChaCha20 follow RFC 8439 as OpenSSL's do: files sealed on one system open on the other.
#include <gcrypt.h>

#include <algorithm>

#include "store/crypto/StoreCrypto.h"

namespace lorivan::store::crypto {

namespace {

// libgcrypt must be told once, before any other call, that the program initialises it;
// the store keeps no key in its secure memory pool (the keys live in ordinary memory
// beside the pages anyway), so that pool is off.
bool Ready() {
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

struct TCipherClose {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using TCipher = std::unique_ptr<gcry_cipher_handle, TCipherClose>;

struct TDigestClose {
    void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};
using TMd = std::unique_ptr<gcry_md_handle, TDigestClose>;

TCipher Keyed(int mode, const TKeyBytes& key) {
    gcry_cipher_hd_t h = nullptr;
    if (!Ready() || gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, mode, 0) != 0) return nullptr;
    TCipher cipher(h);
    if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) cipher.reset();
    return cipher;
}

// libgcrypt works in place when given no separate input.
gcry_error_t Run(bool encrypt, gcry_cipher_hd_t h, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    if (size == 0) return 0;
    const void* source = in == out ? nullptr : in;
    const std::size_t sourceSize = in == out ? 0 : size;
    return encrypt ? gcry_cipher_encrypt(h, out, size, source, sourceSize)
                   : gcry_cipher_decrypt(h, out, size, source, sourceSize);
}

}  // namespace

// One handle does both directions: each message starts with its nonce, which resets it.
struct TAead::TState {
    TCipher Cipher;
};

TAead::TAead(const TKeyBytes& key) : F(std::make_unique<TState>(TState{Keyed(GCRY_CIPHER_MODE_POLY1305, key)})) {}

TAead::~TAead() = default;

bool TAead::Ok() const { return F->Cipher != nullptr; }

bool TAead::Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize, const std::uint8_t* in,
                 std::size_t size, std::uint8_t* out, std::uint8_t* tag) {
    gcry_cipher_hd_t h = F->Cipher.get();
    return h && gcry_cipher_setiv(h, nonce, kNonceBytes) == 0 &&
           (aadSize == 0 || gcry_cipher_authenticate(h, aad, aadSize) == 0) && Run(true, h, in, size, out) == 0 &&
           gcry_cipher_gettag(h, tag, kTagBytes) == 0;
}

bool TAead::Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize, const std::uint8_t* in,
                 std::size_t size, std::uint8_t* out, const std::uint8_t* tag) {
    gcry_cipher_hd_t h = F->Cipher.get();
    // The tag is read before the cipher runs: it may lie in the buffer being opened in place.
    std::uint8_t expected[kTagBytes];
    std::copy(tag, tag + kTagBytes, expected);
    return h && gcry_cipher_setiv(h, nonce, kNonceBytes) == 0 &&
           (aadSize == 0 || gcry_cipher_authenticate(h, aad, aadSize) == 0) && Run(false, h, in, size, out) == 0 &&
           gcry_cipher_checktag(h, expected, kTagBytes) == 0;
}

struct TKeystream::TState {
    TCipher Cipher;
};

TKeystream::TKeystream(const TKeyBytes& key)
    : F(std::make_unique<TState>(TState{Keyed(GCRY_CIPHER_MODE_STREAM, key)})) {}

TKeystream::~TKeystream() = default;

bool TKeystream::Ok() const { return F->Cipher != nullptr; }

bool TKeystream::Xor(const std::uint8_t* nonce, std::uint32_t counter, std::uint8_t* data, std::size_t size) {
    // A 16-byte IV is the block counter (little-endian), then the nonce, as in OpenSSL.
    std::uint8_t iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::copy(nonce, nonce + kNonceBytes, iv + 4);
    gcry_cipher_hd_t h = F->Cipher.get();
    return h && gcry_cipher_setiv(h, iv, sizeof iv) == 0 && Run(true, h, data, size, data) == 0;
}

TDigest HmacSha256(const void* key, std::size_t keySize, const void* data, std::size_t size) {
    TDigest out{};
    gcry_md_hd_t h = nullptr;
    if (!Ready() || gcry_md_open(&h, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) return out;
    TMd md(h);
    if (gcry_md_setkey(h, key, keySize) != 0) return out;
    gcry_md_write(h, data, size);
    if (const unsigned char* sum = gcry_md_read(h, GCRY_MD_SHA256)) std::copy(sum, sum + out.size(), out.begin());
    return out;
}

struct TSha256Stream::TState {
    TMd Md;
};

TSha256Stream::TSha256Stream() : F(std::make_unique<TState>()) {
    gcry_md_hd_t h = nullptr;
    if (Ready() && gcry_md_open(&h, GCRY_MD_SHA256, 0) == 0) F->Md.reset(h);
}

TSha256Stream::~TSha256Stream() = default;

bool TSha256Stream::Ok() const { return F->Md != nullptr; }

bool TSha256Stream::Update(const void* data, std::size_t size) {
    if (!F->Md) return false;
    gcry_md_write(F->Md.get(), data, size);
    return true;
}

TDigest TSha256Stream::Digest() const {
    TDigest out{};
    gcry_md_hd_t copy = nullptr;
    // Read from a copy: reading finishes a handle, and the stream goes on.
    if (!F->Md || gcry_md_copy(&copy, F->Md.get()) != 0) return out;
    TMd owned(copy);
    if (const unsigned char* sum = gcry_md_read(copy, GCRY_MD_SHA256)) std::copy(sum, sum + out.size(), out.begin());
    return out;
}

}  // namespace lorivan::store::crypto
