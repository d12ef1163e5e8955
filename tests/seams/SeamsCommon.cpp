/*
 * Turns eight random bytes into sixteen lowercase hex digits that keep names apart between runs.
 */
#include <filesystem>

#include "platform/Random.h"
#include "platform/Crypto.h"
#include "tests/seams/Seams.h"

namespace lorivan::tests {

std::string UniqueSuffix() {
    std::uint8_t bytes[8] = {};
    platform::FillRandomBytes(bytes, sizeof bytes);
    return platform::HexLower(bytes, sizeof bytes);
}

}  // namespace lorivan::tests
