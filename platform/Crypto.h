// The crypto seam: SHA-256 and ECDSA P-256 verification.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/Types.h"

namespace lorivan::platform {

using TSha256 = std::array<std::uint8_t, 32>;

class ICrypto {
public:
    virtual ~ICrypto() = default;
    virtual TSha256 Sha256(std::string_view data) = 0;
    // `publicKey`: the key's SubjectPublicKeyInfo DER (91 bytes for P-256);
    // `signature`: r and s as 32 big-endian bytes each (64 bytes).
    virtual bool VerifyP256Sha256(const TBytes& publicKey, std::string_view message,
                                  const TBytes& signature) = 0;
};

std::string HexLower(const std::uint8_t* data, std::size_t size);
inline std::string HexLower(const TSha256& digest) { return HexLower(digest.data(), digest.size()); }
// Lower-case hex of the SHA-256 of `data`, for names and checks that need no crypto seam.
std::string Sha256Hex(std::string_view data);

}  // namespace lorivan::platform
