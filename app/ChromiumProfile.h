// The browser profile's own settings that the program relies on.
#pragma once

#include <string>

namespace lorivan::app {

// Turns off Chromium's offer to save passwords in the profile under `userDataFolder`: the
// login is filled in by the program from its own sealed store, and a copy in the profile
// would be kept far less safely. Merges into "Default/Preferences", repairing members of
// the wrong type; a damaged file never stops the program. The profile folders end up
// owner-only (0700), the file 0600. False when they cannot be written (the program still
// starts).
bool DisablePasswordSaving(const std::string& userDataFolder);

}  // namespace lorivan::app
