// Where Chromium keeps the key that encrypts its cookies and session data on disk.
#pragma once

#include <string>

namespace lorivan::platform::linux_ {

inline constexpr const char* kSecretServiceStore = "gnome-libsecret";
inline constexpr const char* kBasicStore = "basic";

// Whether the desktop's Secret Service ("org.freedesktop.secrets") can be reached on the
// D-Bus session bus: its name has an owner, or the bus can start it. False without a
// session bus address, when the bus does not answer within `timeoutMs`, or on any failure.
bool SecretServiceReachable(int timeoutMs = 2000);

// The value for Chromium's --password-store: the Secret Service when it is reachable (the
// key then stays in the user's keyring), else "basic", under which Chromium keeps the key
// in its profile and the cookies are only obscured, not protected.
std::string ChromiumPasswordStore(int timeoutMs = 2000);

}  // namespace lorivan::platform::linux_
