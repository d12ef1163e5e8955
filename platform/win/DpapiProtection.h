// The data protection seam on Windows: CryptProtectData for the current user, the entropy as
// given (the settings pass the start URL's UTF-16LE code units), no prompt structure.
#pragma once

#include "platform/DataProtection.h"

namespace lorivan::platform::win {

class TDpapiProtection : public IDataProtection {
public:
    TBytes Protect(const TBytes& plain, const TBytes& entropy, const std::string& description,
                   bool noUi) override;
    std::optional<TBytes> Unprotect(const TBytes& blob, const TBytes& entropy,
                                    bool noUi) override;
};

}  // namespace lorivan::platform::win
