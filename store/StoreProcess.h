// What the store process takes from its operating system: the two pipes on standard input
// and output, the data protection that seals the profile, the user's local data folder and
// the desktop's opener. store/posix/StoreProcess.cpp and store/win/StoreProcess.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/DataProtection.h"

namespace lorivan::store {

// Standard error leads nowhere (the host joins it with the reply pipe, so anything written
// there would break the framing); the pipes carry bytes unchanged; a closed reply pipe is a
// failed write, never a signal.
void PrepareStandardStreams();
// Exactly `size` bytes of standard input; false when input ended or failed.
bool ReadInput(char* data, std::size_t size);
// All of `bytes` to standard output; false when the pipe broke.
bool WriteOutput(const std::string& bytes);

struct TStoreSystem {
    std::unique_ptr<platform::IDataProtection> Protection;
    // LOCALAPPDATA, else the system's own per-user data folder.
    std::string LocalAppData;
    std::function<bool(const std::string& path)> OpenWithDesktop;
};
TStoreSystem MakeStoreSystem();

}  // namespace lorivan::store
