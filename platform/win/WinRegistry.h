// The registry seam on Windows: keys under HKEY_CURRENT_USER with REG_SZ, REG_EXPAND_SZ and
// REG_BINARY values. Strings are stored as UTF-16 with their terminator; an expandable string
// is read as written, never expanded. Values of any other type read as missing.
#pragma once

#include <memory>
#include <string>

#include "platform/Registry.h"

namespace lorivan::platform::win {

class TWinRegistry : public IRegistry {
public:
    std::unique_ptr<IRegistryKey> OpenCurrentUserKey(const std::string& path,
                                                     bool forWrite) override;
};

// Removes a key of the current user with everything below it (tests clean up with it);
// false when it could not be removed.
bool DeleteCurrentUserTree(const std::string& path);

}  // namespace lorivan::platform::win
