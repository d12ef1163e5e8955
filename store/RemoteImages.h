// Remote images of stored messages: who may have them fetched without being asked.
#pragma once

#include <string>

#include "store/Account.h"
#include "store/Args.h"

namespace lorivan::store {

// The always-show switch of the common database (all local mailboxes).
bool AlwaysShowImages(TAccount& account);
// Remote images of `message` may load without the user's explicit ask: the switch is on,
// or the sender is verified and in the account's trusted list.
bool RemoteImagesAllowed(TAccount& account, const std::string& accountId, const TJson& message);
// `want` with `autoImage`: the item is an external image of `message` and loading
// images of it is allowed as above.
bool AutoImageWanted(TAccount& account, const std::string& accountId, const TJson& message,
                     const std::string& attachmentId);

}  // namespace lorivan::store
