// The helpers the seam headers declare, on CNG (the Linux build has them on OpenSSL).
#include <windows.h>
#include <bcrypt.h>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Random.h"
#include "platform/win/CngCrypto.h"

namespace lorivan::platform {

void SecureZero(void* data, std::size_t size) {
    if (data && size) SecureZeroMemory(data, size);
}

std::string Sha256Hex(std::string_view data) {
    TSha256 digest{};
    if (!win::CngSha256(data, digest)) return {};
    return HexLower(digest);
}

bool FillRandomBytes(void* data, std::size_t size) {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(data),
                                          static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace lorivan::platform
