// The store's cryptography on OpenSSL (Linux). Each cipher object keeps one context per
// direction with the key already in it, so a page costs only a nonce and the cipher run.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>

#include "store/crypto/StoreCrypto.h"

namespace lorivan::store::crypto {

namespace {

// Seals, opens and masks buffers and computes digests through OpenSSL's EVP and HMAC calls.
// Constructors build the contexts, and a context that cannot be set up is dropped to null, which
// Ok reports and later calls turn into failure. TAead and TKeystream load the key once and give
// each message its own nonce by a second init without cipher or key. These calls change the shared
// context, so one object must not run two of them at once. Failed digests come back as zeros.
struct TCipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherFree>;

struct TDigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using TDigestCtx = std::unique_ptr<EVP_MD_CTX, TDigestFree>;

// A null iv sets just the key, so a nonce must follow before data is run. On failure the context
// is freed and null returned, so no caller holds one that is half set up.
TCipherCtx Keyed(const EVP_CIPHER* cipher, bool encrypt, const std::uint8_t* key, const std::uint8_t* iv) {
    TCipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx && (encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, iv)
                        : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, iv)) != 1)
        ctx.reset();
    return ctx;
}

// The EVP cipher calls take lengths as int. A larger size would change its value in the cast, so
// it is refused beforehand.
bool Fits(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// A context is initialised for one direction, so sealing and opening each keep their own and
// neither has to load the key again.
struct TAead::TState {
    TCipherCtx Seal;
    TCipherCtx Open;
};

TAead::TAead(const TKeyBytes& key)
    : F(std::make_unique<TState>(TState{Keyed(EVP_chacha20_poly1305(), true, key.data(), nullptr),
                                        Keyed(EVP_chacha20_poly1305(), false, key.data(), nullptr)})) {}

TAead::~TAead() = default;

bool TAead::Ok() const { return F->Seal && F->Open; }

// The && chain fixes the order: nonce, associated data (null output), text, final, tag. The tag
// can be read only after the final call, and the first failing step ends the chain with false.
bool TAead::Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize, const std::uint8_t* in,
                 std::size_t size, std::uint8_t* out, std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = F->Seal.get();
    int len = 0;
    // The key stays in the context: only the nonce is set.
    return ctx && Fits(aadSize) && Fits(size) && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadSize)) == 1 &&
           EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(size)) == 1 &&
           EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
}

// The text is written to out before the tag is compared in the final call, so out already holds
// unverified bytes when this returns false.
bool TAead::Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize, const std::uint8_t* in,
                 std::size_t size, std::uint8_t* out, const std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = F->Open.get();
    int len = 0;
    // Copied before any output is written: when opening in place, the tag may lie in the buffer
    // that is being overwritten.
    std::uint8_t expected[kTagBytes];
    std::copy(tag, tag + kTagBytes, expected);
    return ctx && Fits(aadSize) && Fits(size) && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aadSize)) == 1 &&
           EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(size)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes), expected) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
}

struct TKeystream::TState {
    TCipherCtx Stream;
};

TKeystream::TKeystream(const TKeyBytes& key) : F(std::make_unique<TState>()) {
    // Lets the context be initialised completely here; Xor sets the real IV on each call before
    // data runs through it.
    const std::uint8_t noIv[16] = {};
    F->Stream = Keyed(EVP_chacha20(), true, key.data(), noIv);
}

TKeystream::~TKeystream() = default;

bool TKeystream::Ok() const { return F->Stream != nullptr; }

// XOR is its own inverse, so the same call with the same nonce and counter masks and unmasks, and
// one encrypting context is enough.
bool TKeystream::Xor(const std::uint8_t* nonce, std::uint32_t counter, std::uint8_t* data, std::size_t size) {
    // OpenSSL's 16-byte IV: the block counter (little-endian), then the nonce.
    std::uint8_t iv[16];
    // Lowest byte first: counter 258 (0x0102) becomes 02 01 00 00. The 12 nonce bytes then fill
    // positions 4 to 15.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::copy(nonce, nonce + kNonceBytes, iv + 4);
    int len = 0;
    return F->Stream && Fits(size) && EVP_EncryptInit_ex(F->Stream.get(), nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(F->Stream.get(), data, &len, data, static_cast<int>(size)) == 1;
}

TDigest HmacSha256(const void* key, std::size_t keySize, const void* data, std::size_t size) {
    TDigest out{};
    unsigned int length = 0;
    // Only the key length is passed as int and needs the check; the data length stays a size_t.
    if (!Fits(keySize) ||
        !HMAC(EVP_sha256(), key, static_cast<int>(keySize), static_cast<const unsigned char*>(data), size, out.data(),
              &length))
        out.fill(0);
    return out;
}

struct TSha256Stream::TState {
    TDigestCtx Ctx;
};

TSha256Stream::TSha256Stream() : F(std::make_unique<TState>(TState{TDigestCtx(EVP_MD_CTX_new())})) {
    // Dropping the context when the init fails makes Ok, Update and Digest all see one sign of
    // failure, the null pointer.
    if (F->Ctx && EVP_DigestInit_ex(F->Ctx.get(), EVP_sha256(), nullptr) != 1) F->Ctx.reset();
}

TSha256Stream::~TSha256Stream() = default;

bool TSha256Stream::Ok() const { return F->Ctx != nullptr; }

bool TSha256Stream::Update(const void* data, std::size_t size) {
    return F->Ctx && EVP_DigestUpdate(F->Ctx.get(), data, size) == 1;
}

// Leaves the stream's own context unchanged, so calling it twice without an Update between gives
// the same digest.
TDigest TSha256Stream::Digest() const {
    TDigest out{};
    unsigned int length = 0;
    // Finished on a copy, so that the stream itself goes on.
    TDigestCtx copy(EVP_MD_CTX_new());
    // Any failure gives all zeros, also when the final call had already written part of the
    // result.
    if (!F->Ctx || !copy || EVP_MD_CTX_copy_ex(copy.get(), F->Ctx.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &length) != 1)
        out.fill(0);
    return out;
}

}  // namespace lorivan::store::crypto
