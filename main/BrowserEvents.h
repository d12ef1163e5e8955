// The main browser component's events as the online session handles them (pop-up routing,
// page bindings, detail windows' links, downloads and the renderer's process messages) are
// members of TOnlineSession (main/OnlineSession.h); this header names what they share.
#pragma once

#include <string>

namespace lorivan::main {

// Network errors that count as a lost connection when the web mail fails to load.
bool IsNetworkLossError(int errorCode);

// The script that opens a link from a local detail window as a plain pop-up.
std::string OpenAsPopupScript(const std::string& url);

}  // namespace lorivan::main
