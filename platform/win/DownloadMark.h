// Marks a downloaded file as coming from the Internet: its ":Zone.Identifier" stream, created
// anew, holds "[ZoneTransfer]", "ZoneId=3" and "HostUrl=" + the download URL, each line ended
// by CR LF, so that the system warns before the file is run.
#pragma once

#include <string>

namespace lorivan::platform::win {

// False when the stream cannot be written (a file system without streams, for one).
bool MarkAsDownloaded(const std::string& fileName, const std::string& url);

}  // namespace lorivan::platform::win
