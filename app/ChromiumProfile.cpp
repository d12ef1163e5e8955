#include "app/ChromiumProfile.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace lorivan::app {

bool DisablePasswordSaving(const std::string& userDataFolder) {
    if (userDataFolder.empty()) return false;
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(userDataFolder) / "Default";
    const fs::path file = folder / "Preferences";
    std::error_code ec;
    fs::create_directories(folder, ec);
    nlohmann::json preferences = nlohmann::json::object();
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            preferences = nlohmann::json::parse(text.str(), nullptr, false);
            if (!preferences.is_object()) preferences = nlohmann::json::object();
        }
    }
    if (preferences.value("credentials_enable_service", true) == false &&
        preferences.contains("profile") && preferences["profile"].is_object() &&
        preferences["profile"].value("password_manager_enabled", true) == false)
        return true;
    preferences["credentials_enable_service"] = false;
    if (!preferences["profile"].is_object()) preferences["profile"] = nlohmann::json::object();
    preferences["profile"]["password_manager_enabled"] = false;
    const fs::path temporary = folder / "Preferences.lorivan-tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << preferences.dump();
        if (!out.flush()) return false;
    }
    ::chmod(temporary.c_str(), 0600);
    fs::rename(temporary, file, ec);
    return !ec;
}

}  // namespace lorivan::app
