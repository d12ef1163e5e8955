// This computer's preferences per account.
#include "store/LocalPrefs.h"

namespace lorivan::store {

TJson LoadLocalPrefs(TAccount&, const std::string&) { return TJson::object(); }
void SaveLocalPrefs(TAccount&, const std::string&, const TJson&) {}
bool IsTrustedSender(TAccount&, const std::string&, const std::string&) { return false; }

}  // namespace lorivan::store
