// The Linux seams for the shared tests: the settings file, sealing with a key file, OpenSSL,
// posix_spawn pipes and POSIX named semaphores.
#include <filesystem>

#include "platform/linux/FileRegistry.h"
#include "platform/linux/KeyStore.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/OpenSslCrypto.h"
#include "platform/linux/PipeProcess.h"
#include "platform/linux/SealedDataProtection.h"
#include "tests/seams/Seams.h"

namespace lorivan::tests {

namespace fs = std::filesystem;
using namespace platform::linux_;

// Everything that is stored goes under a folder with a unique suffix, so runs with the same `name`
// do not share settings or keys.
TTestSeams::TTestSeams(const std::string& name) {
    FFolder = (fs::temp_directory_path() / ("lorivan-seams-" + name + "-" + UniqueSuffix())).string();
    fs::create_directories(FFolder);
    FRegistry = std::make_unique<TFileRegistry>(FFolder + "/registry.json");
    FRegistryPath = "Software\\LorivanTest-" + name;
    TKeyStoreOptions keys;
    // Choosing the key file explicitly keeps the master key inside the test folder, to be removed
    // with it.
    keys.Choice = TKeyStoreChoice::kcFile;
    keys.KeyFile = FFolder + "/keys/master.key";
    FProtection = std::make_unique<TSealedDataProtection>(std::make_shared<TChosenKeyStore>(keys));
    FCrypto = std::make_unique<TOpenSslCrypto>();
    FProcesses = std::make_unique<TPosixProcessLauncher>();
    FSystem = std::make_unique<TLinuxSystem>();
}

TTestSeams::~TTestSeams() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from a destructor.
    std::error_code error;
    fs::remove_all(FFolder, error);
}

// The name is appended directly, so this relies on ApplicationFolder ending with a slash.
std::string TTestSeams::ChildProgram() { return FSystem->ApplicationFolder() + "lorivan_seam_child"; }

std::string TTestSeams::EventNameForChild(const std::string& name) const { return SemaphoreName(name); }

// Each call gives the caller a launcher of its own, independent of any TTestSeams.
std::unique_ptr<platform::IProcessLauncher> NewProcessLauncher() { return std::make_unique<TPosixProcessLauncher>(); }

}  // namespace lorivan::tests
