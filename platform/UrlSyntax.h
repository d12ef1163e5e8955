// The strict split of a URL that both systems' URL seams apply, so that the origin a login is
// bound to never differs between them: scheme "://" authority [path] [extra], a host without
// characters no host may hold, IPv6 addresses in brackets, a port of up to five digits up to
// 65535 (the scheme's default when none is given: 443 for https, 80 for http, else 0).
#pragma once

#include "platform/Urls.h"

namespace lorivan::platform {

std::optional<TUrlParts> SplitUrl(const std::string& url);

}  // namespace lorivan::platform
