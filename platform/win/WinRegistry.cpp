/*
 * Opens keys of the current user and moves values between the registry's bytes and TRegValue.
 * TWinRegistry opens or creates the key and hands the HKEY to a TWinRegistryKey, which closes it
 * in its destructor. Failed reads come back as nullopt or a null key, while failed writes raise
 * the system's error.
 */
#include "platform/win/WinRegistry.h"

#include "platform/win/WinText.h"

#include <cstring>

namespace lorivan::platform::win {

namespace {

class TWinRegistryKey : public IRegistryKey {
public:
    explicit TWinRegistryKey(HKEY key) : FKey(key) {}
    ~TWinRegistryKey() override { RegCloseKey(FKey); }
    TWinRegistryKey(const TWinRegistryKey&) = delete;
    TWinRegistryKey& operator=(const TWinRegistryKey&) = delete;

    std::optional<TRegValue> ReadValue(const std::string& name) const override {
        const std::wstring wideName = Widen(name);
        DWORD type = 0, size = 0;
        // With no buffer the call only reports type and size; a value that does not exist already
        // fails here.
        if (RegQueryValueExW(FKey, wideName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        TBytes data(size);
        // The value may grow between the two calls; ask again with the new size.
        LSTATUS status;
        while ((status = RegQueryValueExW(FKey, wideName.c_str(), nullptr, &type, data.data(),
                                          &size)) == ERROR_MORE_DATA)
            data.resize(size);
        if (status != ERROR_SUCCESS) return std::nullopt;
        // The value may have shrunk since the first call; size now holds what was really read, and
        // type comes from the same read.
        data.resize(size);

        TRegValue value;
        switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ: {
                // Stored strings may lack a terminator or carry several, so the text is taken by
                // size and its trailing zeros are dropped. An odd last byte falls away: 7 bytes
                // give 3 characters.
                std::wstring text(data.size() / sizeof(wchar_t), L'\0');
                if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
                while (!text.empty() && text.back() == L'\0') text.pop_back();
                value.Type = type == REG_SZ ? TRegValueType::rtString : TRegValueType::rtExpandString;
                value.Text = Narrow(text);
                return value;
            }
            case REG_BINARY:
                value.Type = TRegValueType::rtBinary;
                value.Bytes = std::move(data);
                return value;
            default:
                return std::nullopt;
        }
    }

    void WriteValue(const std::string& name, const TRegValue& value) override {
        const std::wstring wideName = Widen(name);
        LSTATUS status;
        if (value.Type == TRegValueType::rtBinary) {
            status = RegSetValueExW(FKey, wideName.c_str(), 0, REG_BINARY, value.Bytes.data(),
                                    static_cast<DWORD>(value.Bytes.size()));
        } else {
            const std::wstring text = Widen(value.Text);
            const DWORD type = value.Type == TRegValueType::rtString ? REG_SZ : REG_EXPAND_SZ;
            // The size is in bytes and counts the terminator: "ab" is stored as (2 + 1) * 2 = 6
            // bytes.
            status = RegSetValueExW(FKey, wideName.c_str(), 0, type,
                                    reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
        // Registry functions return their error code instead of setting the last error, so the
        // status is passed on explicitly.
        if (status != ERROR_SUCCESS) RaiseLastError(static_cast<DWORD>(status));
    }

private:
    HKEY FKey;
};

}  // namespace

std::unique_ptr<IRegistryKey> TWinRegistry::OpenCurrentUserKey(const std::string& path,
                                                               bool forWrite) {
    const std::wstring widePath = Widen(path);
    HKEY key = nullptr;
    if (forWrite) {
        const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, nullptr, 0,
                                               KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) RaiseLastError(static_cast<DWORD>(status));
    } else if (RegOpenKeyExW(HKEY_CURRENT_USER, widePath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        // The caller cannot tell a missing key from one it may not read: both give null.
        return nullptr;
    }
    return std::make_unique<TWinRegistryKey>(key);
}

// A key that did not exist also gives false.
bool DeleteCurrentUserTree(const std::string& path) {
    return RegDeleteTreeW(HKEY_CURRENT_USER, Widen(path).c_str()) == ERROR_SUCCESS;
}

}  // namespace lorivan::platform::win
