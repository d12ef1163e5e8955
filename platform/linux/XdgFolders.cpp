/*
 * Works out the user's folders from the environment, falling back to a path under the home folder,
 * and for the home folder itself to the password database. An empty result means that no folder
 * could be found.
 */
#include "platform/linux/XdgFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lorivan::platform::linux_ {

namespace {

// Unset and empty variables look the same to the callers.
std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string XdgFolder(const char* variable, const char* fallbackUnderHome) {
    const std::string value = EnvText(variable);
    // Relative values are invalid by the convention and are ignored.
    if (!value.empty() && value.front() == '/') return value;
    const std::string home = HomeFolder();
    // Without this check an unknown home would give "/.config".
    if (home.empty()) return {};
    return home + "/" + fallbackUnderHome;
}

}  // namespace

std::string HomeFolder() {
    std::string home = EnvText("HOME");
    if (!home.empty() && home.front() == '/') return home;
    // sysconf returns -1 when it has no limit to report.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry also returns 0, so `found` is tested too. pw_dir points into the buffer and
    // is copied on return.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::string XdgConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }

std::string XdgDataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }

}  // namespace lorivan::platform::linux_
