// The registry seam as a per-user settings file.
//
// One JSON file ("registry.json" in the XDG config folder's "Lorivan" folder) holds every
// key and its typed values, so that a string stays a string and binary data keeps its exact
// length. Key paths and value names compare without regard to ASCII case, as registry
// names do. Every write replaces the file atomically (owner-only, 0600 in a 0700 folder);
// writers take a lock file so that concurrent processes do not lose each other's values.
// A file that cannot be parsed reads as if it held no values.
#pragma once

#include <memory>
#include <string>

#include "platform/Registry.h"

namespace lorivan::platform::linux_ {

class TFileRegistry : public IRegistry {
public:
    // `filePath` empty: the default location (DefaultRegistryFile).
    explicit TFileRegistry(std::string filePath = {});

    std::unique_ptr<IRegistryKey> OpenCurrentUserKey(const std::string& path,
                                                     bool forWrite) override;

    const std::string& FilePath() const { return FFilePath; }

private:
    std::string FFilePath;
};

// $XDG_CONFIG_HOME/Lorivan/registry.json (or ~/.config/...); empty when no folder is known.
std::string DefaultRegistryFile();

}  // namespace lorivan::platform::linux_
