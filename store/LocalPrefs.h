// This computer's preferences per account (the local layer of the appearance preferences,
// with `columns`, `widths` and `trusted`), and the always-show switch for remote images.
#pragma once

#include <string>

#include "store/Account.h"
#include "store/Args.h"

namespace lorivan::store {

// The account's stored local preference object; an empty object when none is stored.
TJson LoadLocalPrefs(TAccount& account, const std::string& accountId);
void SaveLocalPrefs(TAccount& account, const std::string& accountId, const TJson& prefs);

// True when `address` (trimmed, lower case) is in the account's local `trusted` list.
bool IsTrustedSender(TAccount& account, const std::string& accountId, const std::string& address);

}  // namespace lorivan::store
