// The Windows seams for the shared tests: the registry, DPAPI, CNG, CreateProcessW pipes and
// named manual-reset events.
#include <filesystem>

#include "platform/win/CngCrypto.h"
#include "platform/win/DpapiProtection.h"
#include "platform/win/WinPipeProcess.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinSystem.h"
#include "tests/seams/Seams.h"

namespace lorivan::tests {

namespace fs = std::filesystem;
using namespace platform::win;

TTestSeams::TTestSeams(const std::string& name) {
    FFolder = (fs::temp_directory_path() / ("lorivan-seams-" + name + "-" + UniqueSuffix())).string();
    fs::create_directories(FFolder);
    FRegistry = std::make_unique<TWinRegistry>();
    // Calls UniqueSuffix again, so the key and the folder carry different suffixes and neither can
    // be derived from the other.
    FRegistryPath = "Software\\LorivanTest-" + name + "-" + UniqueSuffix();
    FProtection = std::make_unique<TDpapiProtection>();
    FCrypto = std::make_unique<TCngCrypto>();
    FProcesses = std::make_unique<TWinProcessLauncher>();
    FSystem = std::make_unique<TWinSystem>();
}

TTestSeams::~TTestSeams() {
    DeleteCurrentUserTree(FRegistryPath);
    std::error_code error;
    // The error_code overload reports a failure instead of throwing, which would end the program
    // in a destructor. A folder that cannot be removed stays behind.
    fs::remove_all(FFolder, error);
}

// Adds no separator, so ApplicationFolder must end in one.
std::string TTestSeams::ChildProgram() { return FSystem->ApplicationFolder() + "lorivan_seam_child.exe"; }

// The child opens the event by the very name it was created with, so nothing is translated here.
std::string TTestSeams::EventNameForChild(const std::string& name) const { return name; }

std::unique_ptr<platform::IProcessLauncher> NewProcessLauncher() { return std::make_unique<TWinProcessLauncher>(); }

}  // namespace lorivan::tests
