// The synchronisation endpoint "/ps/ajax-email-klient-lorivan?akce=offline_" + action.
#pragma once

#include <httplib.h>

#include "tools/webmail/Context.h"

namespace lorivan::webmail {

inline constexpr const char* kSyncPath = "/ps/ajax-email-klient-lorivan";
inline constexpr std::size_t kMaxJsonBody = 4194304;
inline constexpr std::size_t kMaxUploadBody = 67108864;

void RegisterSyncEndpoint(httplib::Server& server, TContext& context);

// The step name of a request, as the client names it in its diagnostics.
std::string SyncStep(const std::string& action, const nlohmann::json& body);

}  // namespace lorivan::webmail
