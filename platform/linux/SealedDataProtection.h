// The data protection seam: secrets sealed with the current user's master key.
//
// Blob: "LVDP", version 1, algorithm 1 (AES-256-GCM), the description's length (2 bytes,
// little-endian) and UTF-8 text, a random 12-byte nonce, the cipher text and the 16-byte
// tag. The associated data is the header (through the description) followed by the
// entropy's length (4 bytes, little-endian) and the entropy, so a blob opens only with the
// same key and the same entropy, and a changed header is refused as well.
#pragma once

#include <memory>

#include "platform/DataProtection.h"
#include "platform/linux/KeyStore.h"

namespace lorivan::platform::linux_ {

class TSealedDataProtection : public IDataProtection {
public:
    explicit TSealedDataProtection(std::shared_ptr<IMasterKeyStore> keys);

    TBytes Protect(const TBytes& plain, const TBytes& entropy, const std::string& description,
                   bool noUi) override;
    std::optional<TBytes> Unprotect(const TBytes& blob, const TBytes& entropy,
                                    bool noUi) override;

private:
    std::shared_ptr<IMasterKeyStore> FKeys;
};

}  // namespace lorivan::platform::linux_
