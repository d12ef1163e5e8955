// What the client is told as a page's title when Chromium's target list reports one.
#pragma once

#include <string>

namespace lorivan::platform::cdp {

// Chromium's target list names a page without a title by its address as Chromium displays
// it (the scheme left off, escapes decoded, "host/" as "host"). Such a title is given as
// the address itself, the way a page without a title is reported everywhere else, so that
// the client can tell an address from a title the page set. Any other title stays.
std::string ReportedTargetTitle(const std::string& title, const std::string& url);

}  // namespace lorivan::platform::cdp
