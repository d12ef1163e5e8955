// Starting a verified installer once this process has gone. The installation replaces the
// program's own files, so it must not begin while the program still runs: a detached
// watcher waits for this process to exit and only then runs the installer command.
#pragma once

#include <string>
#include <vector>

namespace lorivan::update {

// The desktop's privileged package installation; the file's path is appended.
std::vector<std::string> DefaultInstallerCommand();
// A configured command line split at spaces (the build setting); empty text: the default.
std::vector<std::string> InstallerCommandFrom(const std::string& text);

// Starts the watcher for `command` + `installer`. Returns an empty text once the watcher
// runs, else the failure's text (the program is not found, the watcher could not start).
std::string LaunchInstaller(const std::string& installer, const std::vector<std::string>& command);
// The message box text for a failed start.
std::string LaunchFailureText(const std::string& installer, const std::string& error);

}  // namespace lorivan::update
