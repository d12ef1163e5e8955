// The startup settings: one JSON value "StartupSettings" under "Software\LorivanCEF", with
// the login sealed for the current user and bound to the start URL.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "settings/Locales.h"

namespace lorivan::settings {

enum class TMailerStartupMode { msAutomatic, msOnline, msOffline };

// "automatic", "online", "offline".
const char* StartupModeName(TMailerStartupMode mode);

inline constexpr const char* kSettingsKey = "Software\\LorivanCEF";
inline constexpr const char* kStartupSettingsValue = "StartupSettings";
inline constexpr const char* kOldUrlValue = "URL";
inline constexpr const char* kLoginDescription = "Lorivan CEF";

// The login in memory only, for as short as possible; overwritten when it goes away.
struct TLoginCredentials {
    std::string Login;
    std::string Password;

    TLoginCredentials() = default;
    TLoginCredentials(std::string login, std::string password)
        : Login(std::move(login)), Password(std::move(password)) {}
    TLoginCredentials(const TLoginCredentials&) = default;
    TLoginCredentials& operator=(const TLoginCredentials&) = default;
    ~TLoginCredentials() { Clear(); }
    void Clear();
};

struct TStartupSettings {
    std::string Url;
    std::string ProtectedLogin;  // Base64 of the sealed login; empty when none is stored
    bool OpenPreviewLinksExternally = true;
    bool OfferOfflineOnDisconnect = false;
    // Empty in a default-constructed record; LoadStartupSettings and DefaultStartupSettings
    // fill in NormalizeChromiumLocale("cs"), and Save always writes a normalised code.
    std::string ChromiumLocale;
    TMailerStartupMode StartupMode = TMailerStartupMode::msAutomatic;

    // Writes "StartupSettings"; other values of the key stay as they are.
    // Raises platform::TSystemError carrying the system's text on failure.
    void Save(platform::IRegistry& registry,
              const std::string& localesFolder = LocalesFolder()) const;

    bool operator==(const TStartupSettings&) const = default;
};

TStartupSettings DefaultStartupSettings(const std::string& localesFolder = LocalesFolder());

// Never fails: missing, mistyped or damaged data gives defaults or partial values.
TStartupSettings LoadStartupSettings(platform::IRegistry& registry,
                                     const std::string& localesFolder = LocalesFolder());

// The JSON text that Save writes (members in their fixed order, compact).
std::string StartupSettingsJson(const TStartupSettings& settings,
                                const std::string& localesFolder = LocalesFolder());

// The sealed login as Base64 lines of 76 characters joined by CR LF, bound to `url`.
// Raises platform::TSystemError with the system's text when sealing fails.
std::string ProtectLogin(platform::IDataProtection& protection, const std::string& url,
                         const TLoginCredentials& credentials);

// True only when the stored login opens for `settings.Url` and has a login name and a
// password; never raises for bad data. `credentials` is cleared first.
bool UnprotectLogin(platform::IDataProtection& protection, const TStartupSettings& settings,
                    TLoginCredentials& credentials);

// The member's string value; `defaultValue` when it is missing, null or not a string.
std::string ReadJsonString(const nlohmann::json& object, const std::string& name,
                           const std::string& defaultValue);

// The UTF-16LE code units of `text`, two bytes each, without a terminator.
platform::TBytes Utf16LeBytes(const std::string& text);

}  // namespace lorivan::settings
