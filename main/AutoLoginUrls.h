// The URL functions of the login unit: the web-URL test and the normalised HTTPS origin.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>

namespace lorivan::main {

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

// The URL parses, its scheme is http or https, its host is not empty, and it carries neither
// a user name nor a password.
bool IsWebUrl(const std::string& url);

// "https://" + the lower-case ASCII host (IDN names in their punycode form, IPv6 addresses in
// brackets) + ":" + port unless the port is 443 (or 0); empty for anything but a web URL
// with the https scheme, and when the host cannot be converted to ASCII.
std::string UrlOrigin(const std::string& url);

}  // namespace lorivan::main
