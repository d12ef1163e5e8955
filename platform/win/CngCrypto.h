// The crypto seam on Windows: SHA-256 and ECDSA P-256 through CNG. The public key arrives as a
// SubjectPublicKeyInfo (91 bytes: the standard 27-byte prefix ending in 04, then X and Y) and
// is imported as an ECCPUBLICBLOB ("ECS1", key length 32, X, Y), which every CNG has.
#pragma once

#include "platform/Crypto.h"

namespace lorivan::platform::win {

class TCngCrypto : public ICrypto {
public:
    TSha256 Sha256(std::string_view data) override;
    bool VerifyP256Sha256(const TBytes& publicKey, std::string_view message,
                          const TBytes& signature) override;
};

// SHA-256 through CNG; false when the provider is not available.
bool CngSha256(std::string_view data, TSha256& digest);

}  // namespace lorivan::platform::win
