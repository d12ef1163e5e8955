// A byte buffer for key material: overwritten with zeros when it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/DataProtection.h"

namespace lorivan::platform::linux_ {

// Holds key bytes in a vector and wipes them before their memory is given up, both on destruction
// and ahead of an assignment. A copy is a second buffer that its own object wipes; a move hands
// the buffer over and leaves the source empty.
class TSecretBytes {
public:
    TSecretBytes() = default;
    explicit TSecretBytes(std::size_t size) : FBytes(size) {}
    explicit TSecretBytes(std::vector<std::uint8_t> bytes) : FBytes(std::move(bytes)) {}
    ~TSecretBytes() { SecureZero(FBytes); }
    TSecretBytes(const TSecretBytes& other) : FBytes(other.FBytes) {}
    TSecretBytes& operator=(const TSecretBytes& other) {
        if (this != &other) {
            // Without this, assigning 16 bytes over 32 could leave 16 old ones in the spare
            // capacity.
            SecureZero(FBytes);
            FBytes = other.FBytes;
        }
        return *this;
    }
    TSecretBytes(TSecretBytes&& other) noexcept : FBytes(std::move(other.FBytes)) {}
    TSecretBytes& operator=(TSecretBytes&& other) noexcept {
        if (this != &other) {
            // The move may free the old buffer, so it is wiped first.
            SecureZero(FBytes);
            FBytes = std::move(other.FBytes);
        }
        return *this;
    }

    std::uint8_t* data() { return FBytes.data(); }
    const std::uint8_t* data() const { return FBytes.data(); }
    std::size_t size() const { return FBytes.size(); }
    bool empty() const { return FBytes.empty(); }

private:
    std::vector<std::uint8_t> FBytes;
};

}  // namespace lorivan::platform::linux_
