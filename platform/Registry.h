// The registry seam: the current user's settings key with typed values.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Types.h"

namespace lorivan::platform {

enum class TRegValueType { rtString, rtExpandString, rtBinary };

struct TRegValue {
    TRegValueType Type = TRegValueType::rtString;
    std::string Text;  // UTF-8, for the two string types
    TBytes Bytes;      // for rtBinary

    static TRegValue String(std::string text) { return {TRegValueType::rtString, std::move(text), {}}; }
    static TRegValue Binary(TBytes bytes) { return {TRegValueType::rtBinary, {}, std::move(bytes)}; }
};

class IRegistryKey {
public:
    virtual ~IRegistryKey() = default;
    virtual std::optional<TRegValue> ReadValue(const std::string& name) const = 0;
    // Raises TSystemError with the system's text when the value cannot be written.
    virtual void WriteValue(const std::string& name, const TRegValue& value) = 0;
};

class IRegistry {
public:
    virtual ~IRegistry() = default;
    // A key under the current user ("Software\\LorivanCEF"). Null when it cannot be
    // opened; with `forWrite` a missing key is created, and failure raises TSystemError.
    virtual std::unique_ptr<IRegistryKey> OpenCurrentUserKey(const std::string& path,
                                                             bool forWrite) = 0;
};

}  // namespace lorivan::platform
