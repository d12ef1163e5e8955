// A failure that ends one request with an error code for the page or dialog.
#pragma once

#include <stdexcept>
#include <string>

namespace lorivan::store {

class TStoreError : public std::runtime_error {
public:
    explicit TStoreError(std::string code) : std::runtime_error(code), FCode(std::move(code)) {}
    const std::string& Code() const { return FCode; }

private:
    std::string FCode;
};

// Codes shared by several parts of the store.
namespace codes {
inline constexpr const char* kLocked = "locked";
inline constexpr const char* kLocation = "location";
inline constexpr const char* kIntegrity = "integrity";
inline constexpr const char* kFull = "full";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kStorage = "storage";
inline constexpr const char* kInvalidRequest = "invalid_request";
inline constexpr const char* kInvalidMethod = "invalid_method";
inline constexpr const char* kInvalidArgument = "invalid_argument";
inline constexpr const char* kInvalidScope = "invalid_scope";
inline constexpr const char* kInvalidOrigin = "invalid_origin";
inline constexpr const char* kTooLarge = "too_large";
inline constexpr const char* kConflict = "conflict";
inline constexpr const char* kMissing = "missing";
inline constexpr const char* kIdentityChanged = "identity_changed";
inline constexpr const char* kCorruptFile = "corrupt_file";
inline constexpr const char* kUnsupported = "unsupported";
}  // namespace codes

}  // namespace lorivan::store
