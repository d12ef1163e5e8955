// The tests' control endpoint, plain HTTP on a separate loopback port: fault injection,
// server-side changes to the mail, login variants, bundle folder, release data, state.
// Every request needs the header "X-Control-Token" with the token from the ready file.
#pragma once

#include <httplib.h>

#include "tools/webmail/Context.h"

namespace lorivan::webmail {

void RegisterControl(httplib::Server& server, TContext& context, const std::string& token);

}  // namespace lorivan::webmail
