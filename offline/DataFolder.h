// The account's identity and the folder in which the store keeps its local copy.
#pragma once

#include <functional>
#include <string>

namespace lorivan::platform {
class ICrypto;
class ISystem;
}  // namespace lorivan::platform

namespace lorivan::offline {

// One login at one HTTPS origin. Origin is empty for anything but a valid HTTPS address;
// Scope (lower-case hexadecimal SHA-256 of origin + "\n" + login) also needs a login.
struct TAccount {
    std::string Origin;
    std::string Scope;
    bool operator==(const TAccount&) const = default;
};

// `login` empty: no usable stored login.
TAccount AccountOf(const std::string& url, const std::string& login, platform::ICrypto& crypto);

// The per-user folder "LorivanCEF" under the local application data folder; empty when
// that folder is not known. No trailing "/".
std::string AppDataFolderOf(platform::ISystem& system);

// AppDataFolder + "/OfflineV1/" + scope; empty when either is empty.
std::string DefaultDataFolderOf(const std::string& appDataFolder, const std::string& scope);

// The folder in use for `defaultFolder`: itself, or the moved folder its ".location"
// file names; empty when the location file cannot be read or is not accepted.
std::string ResolveDataFolder(const std::string& defaultFolder);

// A location file's text is accepted by the rule the store also applies
// (offline/LocationRule.h): an absolute local path (beginning with "/" but not "//"), valid
// UTF-8 without line break or NUL, no empty, "." or ".." part, whose last component is
// "Lorivan-" + the scope's first 16 characters, in any letter case.
bool IsAcceptedLocation(const std::string& path, const std::string& scope);

// The store packet fields of a maintenance command: "MOVE:" + folder becomes
// "MAINT_MOVE" with the folder as payload, any other word "MAINT_" + word.
struct TMaintenanceCommand {
    std::string Command;
    std::string Payload;
};
TMaintenanceCommand MaintenanceCommandOf(const std::string& command);

// The fixed answers of a maintenance request that reaches no store.
inline constexpr const char* kMaintenanceEmpty = R"({"ok":true,"result":{"state":"empty"}})";
inline constexpr const char* kMaintenanceBusy = R"({"ok":false,"code":"busy"})";
inline constexpr const char* kMaintenanceStorage = R"({"ok":false,"code":"storage"})";

// Returns the answer so far: empty until it has arrived, then always the same text.
using TMaintenanceReader = std::function<std::string()>;
// The dialogs' handler: a maintenance command in, a reader out.
using TRequestMaintenance = std::function<TMaintenanceReader(const std::string& command)>;

}  // namespace lorivan::offline
