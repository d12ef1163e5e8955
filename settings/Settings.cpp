#include "settings/Settings.h"

#include "platform/TextCoding.h"
#include "settings/Base64.h"

namespace lorivan::settings {

namespace {

using platform::AppendJsonString;
using platform::TBytes;
using platform::TRegValueType;

constexpr std::size_t kBase64LineLength = 76;

bool IsStringValue(const platform::TRegValue& value) {
    return value.Type == TRegValueType::rtString || value.Type == TRegValueType::rtExpandString;
}

// White space and control characters at both ends go, as in the settings dialog.
std::string Trim(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

// {"Login": ..., "Password": ...} built in one buffer that is reserved up front, so that no
// partial copy of the password is left behind in released memory.
std::string PlainLoginJson(const TLoginCredentials& credentials) {
    std::string out;
    out.reserve(32 + 6 * (credentials.Login.size() + credentials.Password.size()));
    out += "{\"Login\":";
    AppendJsonString(out, credentials.Login);
    out += ",\"Password\":";
    AppendJsonString(out, credentials.Password);
    out += "}";
    return out;
}

// Overwrites every string inside a parsed JSON value.
void ZeroStrings(nlohmann::json& value) {
    if (value.is_string()) {
        platform::SecureZero(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) ZeroStrings(item);
    }
}

// One code point from UTF-8 at `i`; malformed input gives U+FFFD for one byte.
char32_t NextCodePoint(const std::string& s, std::size_t& i) {
    std::uint32_t cp = 0;
    const std::size_t length = platform::Utf8Sequence(s, i, cp);
    if (length == 0) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

void PushUnit(TBytes& out, std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

}  // namespace

const char* StartupModeName(TMailerStartupMode mode) {
    switch (mode) {
        case TMailerStartupMode::msAutomatic: return "automatic";
        case TMailerStartupMode::msOnline: return "online";
        case TMailerStartupMode::msOffline: return "offline";
    }
    return "automatic";
}

void TLoginCredentials::Clear() {
    platform::SecureZero(Login);
    platform::SecureZero(Password);
    Login.clear();
    Password.clear();
}

TBytes Utf16LeBytes(const std::string& text) {
    TBytes out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = NextCodePoint(text, i);
        if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            PushUnit(out, 0xD800 + (v >> 10));
            PushUnit(out, 0xDC00 + (v & 0x3FF));
        } else {
            PushUnit(out, cp);
        }
    }
    return out;
}

std::string ReadJsonString(const nlohmann::json& object, const std::string& name,
                           const std::string& defaultValue) {
    if (!object.is_object()) return defaultValue;
    const auto it = object.find(name);
    // A member of any other type can only come from hand editing; it counts as absent.
    if (it == object.end() || !it->is_string()) return defaultValue;
    return it->get<std::string>();
}

TStartupSettings DefaultStartupSettings(const std::string& localesFolder) {
    TStartupSettings settings;
    settings.ChromiumLocale = NormalizeChromiumLocale("cs", localesFolder);
    return settings;
}

TStartupSettings LoadStartupSettings(platform::IRegistry& registry,
                                     const std::string& localesFolder) {
    TStartupSettings settings = DefaultStartupSettings(localesFolder);
    try {
        const auto key = registry.OpenCurrentUserKey(kSettingsKey, false);
        if (!key) return settings;
        const auto stored = key->ReadValue(kStartupSettingsValue);
        if (stored && IsStringValue(*stored)) {
            const auto object = nlohmann::json::parse(stored->Text, nullptr, false);
            if (!object.is_discarded() && object.is_object()) {
                if (const auto it = object.find("ChromiumLocale"); it != object.end() && it->is_string())
                    settings.ChromiumLocale = NormalizeChromiumLocale(it->get<std::string>(), localesFolder);
                if (const auto it = object.find("OpenPreviewLinksExternally");
                    it != object.end() && it->is_boolean())
                    settings.OpenPreviewLinksExternally = it->get<bool>();
                if (const auto it = object.find("OfferOfflineOnDisconnect");
                    it != object.end() && it->is_boolean())
                    settings.OfferOfflineOnDisconnect = it->get<bool>();
                if (const auto it = object.find("StartupMode"); it != object.end() && it->is_string()) {
                    const auto& mode = it->get_ref<const std::string&>();
                    if (mode == "online") settings.StartupMode = TMailerStartupMode::msOnline;
                    else if (mode == "offline") settings.StartupMode = TMailerStartupMode::msOffline;
                }
                if (const auto it = object.find("URL"); it != object.end() && it->is_string()) {
                    settings.Url = Trim(it->get<std::string>());
                    settings.ProtectedLogin = ReadJsonString(object, "ProtectedLogin", {});
                    return settings;
                }
            }
        }
        // An older version kept only the start URL, in a value of its own.
        const auto oldUrl = key->ReadValue(kOldUrlValue);
        if (oldUrl && IsStringValue(*oldUrl)) settings.Url = Trim(oldUrl->Text);
    } catch (...) {
        // Reading never fails: whatever could be read so far stands.
    }
    return settings;
}

std::string StartupSettingsJson(const TStartupSettings& settings, const std::string& localesFolder) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["URL"] = settings.Url;
    object["StartupMode"] = StartupModeName(settings.StartupMode);
    object["ChromiumLocale"] = NormalizeChromiumLocale(settings.ChromiumLocale, localesFolder);
    object["OpenPreviewLinksExternally"] = settings.OpenPreviewLinksExternally;
    object["OfferOfflineOnDisconnect"] = settings.OfferOfflineOnDisconnect;
    if (!settings.ProtectedLogin.empty()) object["ProtectedLogin"] = settings.ProtectedLogin;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void TStartupSettings::Save(platform::IRegistry& registry, const std::string& localesFolder) const {
    auto key = registry.OpenCurrentUserKey(kSettingsKey, true);
    if (!key) throw platform::TSystemError("the settings key cannot be opened for writing");
    key->WriteValue(kStartupSettingsValue,
                    platform::TRegValue::String(StartupSettingsJson(*this, localesFolder)));
}

std::string ProtectLogin(platform::IDataProtection& protection, const std::string& url,
                         const TLoginCredentials& credentials) {
    std::string text = PlainLoginJson(credentials);
    TBytes plain(text.begin(), text.end());
    platform::SecureZero(text);
    TBytes blob;
    try {
        blob = protection.Protect(plain, Utf16LeBytes(url), kLoginDescription, true);
    } catch (...) {
        platform::SecureZero(plain);
        throw;
    }
    platform::SecureZero(plain);
    return Base64Encode(blob, kBase64LineLength);
}

bool UnprotectLogin(platform::IDataProtection& protection, const TStartupSettings& settings,
                    TLoginCredentials& credentials) {
    credentials.Clear();
    if (settings.Url.empty() || settings.ProtectedLogin.empty()) return false;
    const auto blob = Base64Decode(settings.ProtectedLogin);
    if (!blob || blob->empty()) return false;
    std::optional<TBytes> plain;
    try {
        plain = protection.Unprotect(*blob, Utf16LeBytes(settings.Url), true);
    } catch (...) {
        return false;
    }
    if (!plain) return false;
    bool ok = false;
    if (!plain->empty()) {
        auto object = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
        if (!object.is_discarded() && object.is_object()) {
            credentials.Login = ReadJsonString(object, "Login", {});
            credentials.Password = ReadJsonString(object, "Password", {});
            ok = !credentials.Login.empty() && !credentials.Password.empty();
        }
        if (!object.is_discarded()) ZeroStrings(object);
    }
    platform::SecureZero(*plain);
    if (!ok) credentials.Clear();
    return ok;
}

}  // namespace lorivan::settings
