// Private temporary folders for the foundation tests, and the run's test password.
//
// Every folder lives under one root made with mkdtemp. When the test program ends, the
// whole root is searched for the password (as UTF-8 and as UTF-16LE) before it is removed:
// a test that left the password on disk in the clear fails the run.
#pragma once

#include <string>

namespace lorivan::tests {

// The run's root folder (created on first use).
const std::string& TestRoot();

// A fresh, empty folder under the root.
std::string NewTestFolder(const std::string& label);

// A password made fresh for this run, so that it appears in no file of the repository.
const std::string& TestPassword();

// Whether any file under `folder` contains `needle` as UTF-8 or as UTF-16LE.
bool FolderContains(const std::string& folder, const std::string& needle);

// Points XDG_CONFIG_HOME, XDG_DATA_HOME and LOCALAPPDATA into the root and removes
// DBUS_SESSION_BUS_ADDRESS, so that nothing of the machine's own state is used.
void IsolateEnvironment();

}  // namespace lorivan::tests
