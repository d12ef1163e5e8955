// Signed bundle releases under "/ps/posta-offline/" (files of a folder made by the
// signing tool) and the vendor's download server with the release description and the
// installer.
#pragma once

#include <httplib.h>

#include "tools/webmail/Context.h"

namespace lorivan::webmail {

void RegisterBundles(httplib::Server& server, TContext& context);
void RegisterDownloads(httplib::Server& server, TContext& context);

// The generated installer: a header naming its product version and release date (the
// lines "ProductVersion=" and "Comments=" with day.month.year), then filler to `size`.
std::string InstallerBytes(const TRelease& release, std::uint64_t seed);
std::string ReleaseDescription(const TRelease& release, const std::string& installerDigest);

}  // namespace lorivan::webmail
