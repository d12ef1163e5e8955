// What a program file's version resource says about its release: the product version (not
// the file version) and the comment that carries the release date.
#pragma once

#include <string>

namespace lorivan::platform::win {

struct TVersionResource {
    // "%d.%d.%d.%d" of the product version's four parts, most significant first; empty when
    // the file has no fixed version block of at least 52 bytes.
    std::string ProductVersion;
    // "\StringFileInfo\<first translation>\Comments", untrimmed; empty when missing.
    std::string Comments;
};

// Every failing step leaves what was read so far.
TVersionResource ReadVersionResource(const std::string& fileName);

}  // namespace lorivan::platform::win
