// Per-user folders as the XDG base directory convention names them.
#pragma once

#include <string>

namespace lorivan::platform::linux_ {

// The user's home folder: $HOME, else the password database; empty when unknown.
std::string HomeFolder();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty when unknown.
std::string XdgConfigHome();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; empty when unknown.
std::string XdgDataHome();

// The application's own folder name under the XDG folders.
inline constexpr const char* kAppFolderName = "Lorivan";

}  // namespace lorivan::platform::linux_
