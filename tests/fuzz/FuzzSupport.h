// What both fuzz targets share: a private folder on a memory file system (removed at exit)
// and a data protection stand-in, so that the store can run without the user's key store.
#pragma once

#include <string>

#include "platform/DataProtection.h"

namespace lorivan::fuzz {

// A fresh folder below /dev/shm (else /tmp), removed when the process exits.
const std::string& ScratchFolder();

// Seals by framing only: enough for the store's own checks of the profile.
class TPlainProtection : public platform::IDataProtection {
public:
    platform::TBytes Protect(const platform::TBytes& plain, const platform::TBytes& entropy,
                             const std::string& description, bool noUi) override;
    std::optional<platform::TBytes> Unprotect(const platform::TBytes& blob, const platform::TBytes& entropy,
                                              bool noUi) override;
};

void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace lorivan::fuzz
