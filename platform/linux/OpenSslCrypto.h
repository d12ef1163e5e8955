// The crypto seam on OpenSSL.
#pragma once

#include "platform/Crypto.h"

namespace lorivan::platform::linux_ {

class TOpenSslCrypto : public ICrypto {
public:
    TSha256 Sha256(std::string_view data) override;
    bool VerifyP256Sha256(const TBytes& publicKey, std::string_view message,
                          const TBytes& signature) override;
};

}  // namespace lorivan::platform::linux_
