// The self-updater in the host program: release checks against the build's download server,
// the Qt update dialog, and the installer started once the program has exited.
#pragma once

#include <string>

#include "app/ProcessEntry.h"

namespace lorivan::app {

struct TUpdateWiring {
    std::string Version;           // the program's four-part version
    std::string ReleaseDate;       // yyyy-mm-dd
    std::string Origin;            // the download server; empty: no update checks
    std::string InstallerCommand;  // empty: the desktop's privileged package installation
};

// Sets the updater plugin (when there is a download server) and the installer launch.
void WireUpdates(TProcessParts& parts, const TUpdateWiring& wiring);

}  // namespace lorivan::app
