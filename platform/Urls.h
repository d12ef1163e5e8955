// The URL seam: the system's URL parser and its conversion of host names to ASCII.
#pragma once

#include <optional>
#include <string>

namespace lorivan::platform {

// A URL split into its components, in the manner of the system's URL parser: the scheme,
// an optional user name and password, the host (IPv6 addresses without their brackets),
// the port (the scheme's default when none is given), the path, and the rest ("?" query
// and "#" fragment).
struct TUrlParts {
    std::string Scheme;
    bool HasUserInfo = false;  // an "@" in the authority, even with empty name and password
    std::string UserName;
    std::string Password;
    std::string Host;
    int Port = 0;
    std::string Path;
    std::string Extra;
};

// nullopt when the text is not a URL of the form scheme "://" authority [path] [extra], when
// the host holds characters no host may hold, or when the port is not a number up to 65535.
std::optional<TUrlParts> CrackUrl(const std::string& url);

// The host name's ASCII form (IDN names in their punycode form, case kept as the
// conversion leaves it); nullopt when the name cannot be converted, e.g. an empty label.
std::optional<std::string> HostToAscii(const std::string& host);

}  // namespace lorivan::platform
