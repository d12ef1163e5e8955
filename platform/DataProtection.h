// The data protection seam: sealing secrets for the current user.
#pragma once

#include <optional>
#include <string>

#include "platform/Types.h"

namespace lorivan::platform {

class IDataProtection {
public:
    virtual ~IDataProtection() = default;
    // Seals `plain` for the current user; `entropy` must be given again to open it.
    // Raises TSystemError with the system's text on failure.
    virtual TBytes Protect(const TBytes& plain, const TBytes& entropy,
                           const std::string& description, bool noUi) = 0;
    // Opens a sealed blob; nullopt for another user's blob, another entropy or damage.
    virtual std::optional<TBytes> Unprotect(const TBytes& blob, const TBytes& entropy,
                                            bool noUi) = 0;
};

// Overwrites a buffer holding secret bytes before it is released.
void SecureZero(void* data, std::size_t size);
inline void SecureZero(TBytes& bytes) { SecureZero(bytes.data(), bytes.size()); }
inline void SecureZero(std::string& text) { SecureZero(text.data(), text.size()); }

}  // namespace lorivan::platform
