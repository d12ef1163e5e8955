// The release a file carries. A downloaded installer is a Debian package: its version is the
// one in the package's control data, read with the package tools (dpkg-deb), which parse the
// archive and its compressed members far more soundly than a parser of our own would.
#pragma once

#include <string>

#include "update/Release.h"

namespace lorivan::update {

// The package name every installer must carry: the digest ties the file to the description,
// the name ties it to this program (the installer runs with the administrator's rights).
inline constexpr const char* kPackageName = "lorivan";

// The package's Version, when its Package is ours and the version is four-part; otherwise an
// empty record (never a failure).
TMailerRelease ReadFileRelease(const std::string& fileName);

}  // namespace lorivan::update
