// Random bytes from the system's cryptographic generator, for the helpers that need a few.
#pragma once

#include <cstddef>

namespace lorivan::platform {

// False when the generator failed; `data` is then unusable.
bool FillRandomBytes(void* data, std::size_t size);

}  // namespace lorivan::platform
