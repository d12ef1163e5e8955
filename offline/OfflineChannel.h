// The renderer half of the offline channel: the script that gives a page of the
// account's origin the object `window.VantorelleLorivanOffline`.
//
// The runtime's renderer hook adds the script to every new document before the page's
// own scripts run. Inside it the native function of the channel is a private closure:
// it checks what the browser side would refuse anyway (main frame, one string argument
// of at most 33,554,432 UTF-16 code units), reads the page's user activation, and sends
// the process message "Lorivan.OfflineV1" with token, text and activation through the
// runtime's `__lvSend`. The page token is made in the page, per document.
#pragma once

#include <string>

#include "platform/Registry.h"
#include "platform/Runtime.h"

namespace lorivan::offline {

// The channel script for `origin` (the account origin of the startup settings).
std::string OfflineChannelScript(const std::string& origin);

// Adds the channel script to the context; nothing when `origin` is empty.
void InstallOfflineChannel(platform::IRendererContext& context, const std::string& origin);

// The renderer hook's installer: reads the startup settings and adds the channel script
// for the origin of their URL. Nothing without a valid HTTPS address. The script is fixed
// until the runtime asks again (RefreshRendererHook), e.g. after the settings changed.
void InstallOfflineChannel(platform::IRendererContext& context, platform::IRegistry& registry);

}  // namespace lorivan::offline
