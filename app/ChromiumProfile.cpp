#include "app/ChromiumProfile.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/Types.h"
#include "platform/linux/PrivateFiles.h"

namespace lorivan::app {

namespace {

using nlohmann::json;

// True only for a member that is the Boolean false; any other value (missing, a string,
// a number from a damaged or foreign file) counts as not yet turned off.
bool IsFalse(const json& object, const char* name) {
    if (!object.is_object()) return false;
    const auto member = object.find(name);
    return member != object.end() && member->is_boolean() && !member->get<bool>();
}

// The file's object, or an empty object when it is missing, unreadable or not an object.
json ReadPreferences(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    json preferences = json::parse(text.str(), nullptr, false);
    return preferences.is_object() ? preferences : json::object();
}

}  // namespace

bool DisablePasswordSaving(const std::string& userDataFolder) {
    if (userDataFolder.empty()) return false;
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(userDataFolder) / "Default";
    const fs::path file = folder / "Preferences";
    try {
        // The profile holds cookies and session data: owner-only, also when it existed wider.
        platform::linux_::EnsurePrivateFolder(userDataFolder);
        platform::linux_::EnsurePrivateFolder(folder.string());
    } catch (const platform::TSystemError&) {
        return false;
    }
    json preferences = ReadPreferences(file);
    if (IsFalse(preferences, "credentials_enable_service") && preferences.contains("profile") &&
        IsFalse(preferences["profile"], "password_manager_enabled"))
        return ::chmod(file.c_str(), S_IRUSR | S_IWUSR) == 0;
    // Members of the wrong type are repaired in place; the browser's other settings stay.
    preferences["credentials_enable_service"] = false;
    if (!preferences["profile"].is_object()) preferences["profile"] = json::object();
    preferences["profile"]["password_manager_enabled"] = false;
    try {
        // A new owner-only file (0600) that replaces the old one at once.
        platform::linux_::WriteFileAtomically(
            file.string(), preferences.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const platform::TSystemError&) {
        return false;
    }
    return true;
}

}  // namespace lorivan::app
