/*
 * Maps the current account to its folder on disk and passes maintenance commands to the store. The
 * path goes from AccountOf through DefaultDataFolderOf to ResolveDataFolder; an empty string at
 * one step empties the next, so Available is false without a login. RequestMaintenance returns at
 * once with a reader that the caller polls, while the reply arrives later in a shared
 * TMaintenanceState.
 */
#include "offline/DataFolder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "main/AutoLoginUrls.h"
#include "offline/LocationRule.h"
#include "offline/OfflineHub.h"
#include "offline/StoreContract.h"
#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/System.h"

namespace lorivan::offline {

namespace {

// The bytes of a location file; false when it cannot be read or is too long to be one.
bool ReadLocationFile(const std::filesystem::path& file, std::string& bytes) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // The size is tested before reading, so that an overlong file is not loaded into memory.
    if (error || size > kMaxLocationFileBytes) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string LastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TAccount AccountOf(const std::string& url, const std::string& login, platform::ICrypto& crypto) {
    TAccount account;
    account.Origin = main::UrlOrigin(url);
    // Without a login the origin is still filled in but the scope stays empty, which the folder
    // functions treat as no account.
    if (account.Origin.empty() || login.empty()) return account;
    // The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
    // share one scope. SHA-256 gives 32 bytes, so the scope has 64 hex digits. The joined text is
    // wiped because it holds the login.
    std::string material = account.Origin + "\n" + login;
    account.Scope = platform::HexLower(crypto.Sha256(material));
    platform::SecureZero(material);
    return account;
}

std::string AppDataFolderOf(platform::ISystem& system) {
    std::string base = system.LocalAppDataFolder();
    if (base.empty()) return {};
    if (base.back() != '/') base += '/';
    return base + "LorivanCEF";
}

std::string DefaultDataFolderOf(const std::string& appDataFolder, const std::string& scope) {
    if (appDataFolder.empty() || scope.empty()) return {};
    return appDataFolder + "/OfflineV1/" + scope;
}

bool IsAcceptedLocation(const std::string& path, const std::string& scope) {
    // The store reads the same file by the same rule.
    return IsAcceptedLocationPath(path, scope);
}

std::string ResolveDataFolder(const std::string& defaultFolder) {
    if (defaultFolder.empty()) return {};
    const std::filesystem::path location(defaultFolder + ".location");
    std::error_code error;
    const auto status = std::filesystem::status(location, error);
    // A missing file is tested before `error`, which may be set in that case too. It alone means
    // the default folder; other failures give an empty path, so that a moved folder is not
    // mistaken for the default one.
    if (status.type() == std::filesystem::file_type::not_found) return defaultFolder;
    if (error) return {};
    std::string bytes;
    if (!ReadLocationFile(location, bytes)) return {};
    return ParseLocationFile(bytes, LastComponent(defaultFolder)).value_or(std::string());
}

TMaintenanceCommand MaintenanceCommandOf(const std::string& command) {
    constexpr std::string_view move = "MOVE:";
    // "MOVE:/mnt/a" becomes the prefix plus "MOVE" with "/mnt/a" as payload. Any other command
    // follows the prefix whole, with an empty payload.
    if (std::string_view(command).starts_with(move))
        return {std::string(kCmdMaintPrefix) + "MOVE", command.substr(move.size())};
    return {std::string(kCmdMaintPrefix) + command, {}};
}

// ---- The hub's account and folder operations ----

struct TMaintenanceState {
    std::mutex Mutex;
    std::string Answer;

    void Set(std::string answer) {
        std::lock_guard lock(Mutex);
        // The first non-empty answer stays and later ones are dropped. Empty means that the reply
        // is still awaited.
        if (Answer.empty()) Answer = std::move(answer);
    }
    std::string Get() {
        std::lock_guard lock(Mutex);
        return Answer;
    }
};

void TOfflineHub::SetAccount(const settings::TStartupSettings& settings) {
    settings::TLoginCredentials credentials;
    const bool haveLogin =
        settings::UnprotectLogin(*FPlatform.DataProtection, settings, credentials);
    ApplyAccount(AccountOf(settings.Url, haveLogin ? credentials.Login : std::string(),
                           *FPlatform.Crypto));
}

void TOfflineHub::ApplyAccount(const TAccount& account) {
    std::lock_guard lock(FLock);
    // The shell is told on every call, even when the test below finds the account unchanged.
    if (FShell) FShell->AccountChanging(account.Origin);
    if (account.Scope == FScope && account.Origin == FOrigin) return;
    ClearDocuments();
    // The lock packet goes out while FScope still names the account being left; with an empty
    // scope no account was open and none is sent.
    if (!FScope.empty())
        SendToStore(BuildPacket(std::string(kCmdLock), {}, "0", {}, {}), nullptr);
    FScope = account.Scope;
    FOrigin = account.Origin;
}

std::string TOfflineHub::AppDataFolder() { return AppDataFolderOf(*FPlatform.System); }

std::string TOfflineHub::DefaultDataFolder() { return DefaultDataFolderOf(AppDataFolder(), Scope()); }

std::string TOfflineHub::DataFolder() { return ResolveDataFolder(DefaultDataFolder()); }

bool TOfflineHub::Available() {
    const std::string folder = DataFolder();
    // Without this test an empty folder would turn the check below into one for /profile.key in
    // the root.
    if (folder.empty()) return false;
    std::error_code error;
    return std::filesystem::exists(folder + "/profile.key", error);
}

void TOfflineHub::StoreAnswer(const std::shared_ptr<TMaintenanceState>& state,
                              std::string answer) {
    // The queued call holds its own share of the state, so it may run after the caller has dropped
    // the reader. `mutable` lets the answer be moved rather than copied.
    if (FPlatform.QueueToMain)
        FPlatform.QueueToMain([state, answer = std::move(answer)]() mutable {
            state->Set(std::move(answer));
        });
    else
        state->Set(std::move(answer));
}

TMaintenanceReader TOfflineHub::RequestMaintenance(const std::string& command) {
    auto state = std::make_shared<TMaintenanceState>();
    TMaintenanceReader reader = [state] { return state->Get(); };
    if (Scope().empty()) {
        state->Set(kMaintenanceEmpty);
        return reader;
    }
    const TMaintenanceCommand packet = MaintenanceCommandOf(command);
    const bool queued = SendToStore(
        BuildPacket(packet.Command, {}, "0", {}, packet.Payload),
        [this, state](const std::string& reply) {
            if (reply.starts_with(kLockReply)) PostAction(0, std::string(kHeadLock));
            // Only the first bar splits: "A|b|c" gives "b|c", and a reply without a bar is passed
            // on whole.
            const auto bar = reply.find('|');
            std::string answer = bar == std::string::npos ? reply : reply.substr(bar + 1);
            // An empty answer would look to the reader as if the reply were still awaited, so a
            // fixed text takes its place.
            if (answer.empty()) answer = kMaintenanceStorage;
            StoreAnswer(state, std::move(answer));
        });
    if (!queued) state->Set(kMaintenanceBusy);
    return reader;
}

}  // namespace lorivan::offline
