// The URL functions of the login unit: the web-URL test and the normalised HTTPS origin.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/Urls.h"

namespace lorivan::main {

using platform::CrackUrl;
using platform::TUrlParts;

// The URL parses, its scheme is http or https, its host is not empty, and it carries neither
// a user name nor a password.
bool IsWebUrl(const std::string& url);

// "https://" + the lower-case ASCII host (IDN names in their punycode form, IPv6 addresses in
// brackets) + ":" + port unless the port is 443 (or 0); empty for anything but a web URL
// with the https scheme, and when the host cannot be converted to ASCII.
std::string UrlOrigin(const std::string& url);

}  // namespace lorivan::main
