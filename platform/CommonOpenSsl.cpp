// The helpers the seam headers declare, on OpenSSL (the Windows build has them on CNG).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Random.h"

namespace lorivan::platform {

void SecureZero(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return HexLower(digest, sizeof digest);
}

bool FillRandomBytes(void* data, std::size_t size) {
    return RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(size)) == 1;
}

}  // namespace lorivan::platform
