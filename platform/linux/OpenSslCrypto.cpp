/*
 * Computes SHA-256 digests and verifies ECDSA signatures on the P-256 curve through OpenSSL's EVP
 * interface. Verification decodes the public key from DER, checks its curve, rewrites the raw
 * signature as DER and only then hashes and checks the message. Malformed input at any of these
 * steps yields false, just as a signature that does not match does.
 */
#include "platform/linux/OpenSslCrypto.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

namespace lorivan::platform::linux_ {

namespace {

struct TFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};

template <typename T>
using TOwned = std::unique_ptr<T, TFree>;

constexpr std::size_t kCoordinate = 32;

// The raw r||s pair as the DER ECDSA-Sig-Value that OpenSSL verifies.
std::optional<TBytes> DerSignature(const TBytes& raw) {
    // Exactly 64 bytes are required, because the two conversions below read 32 bytes each at
    // offsets 0 and 32.
    if (raw.size() != 2 * kCoordinate) return std::nullopt;
    TOwned<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), kCoordinate, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + kCoordinate, kCoordinate, nullptr);
    // On success ECDSA_SIG_set0 makes sig the owner of r and s; on failure they are still ours and
    // are freed here. BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // The first call only measures. DER integers vary in length: a 32-byte value with its top bit
    // set gains a zero byte, so two of them take 2 + 2 * (2 + 33) = 72 bytes.
    const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) return std::nullopt;
    TBytes der(static_cast<std::size_t>(size));
    // The encoder advances the pointer it is given, so it gets a copy.
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != size) return std::nullopt;
    return der;
}

bool IsP256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
    return std::string_view(group, length) == SN_X9_62_prime256v1;
}

}  // namespace

TSha256 TOpenSslCrypto::Sha256(std::string_view data) {
    TSha256 digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

bool TOpenSslCrypto::VerifyP256Sha256(const TBytes& publicKey, std::string_view message,
                                      const TBytes& signature) {
    const unsigned char* in = publicKey.data();
    TOwned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &in, static_cast<long>(publicKey.size())));
    // The decoder moves `in` past what it consumed; anything but the exact end means trailing
    // bytes, and the key is refused.
    if (!key || in != publicKey.data() + publicKey.size() || !IsP256(key.get())) return false;
    const auto der = DerSignature(signature);
    if (!der) return false;
    TOwned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    // Only 1 means a valid signature; 0 (mismatch) and negative values (errors) both become false.
    return EVP_DigestVerify(ctx.get(), der->data(), der->size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace lorivan::platform::linux_
