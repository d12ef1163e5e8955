/*
 * Writes the mark into a named stream of the file, leaving its main content alone.
 */
#include "platform/win/DownloadMark.h"

#include "platform/win/WinText.h"

namespace lorivan::platform::win {

bool MarkAsDownloaded(const std::string& fileName, const std::string& url) {
    const std::wstring stream = Widen(fileName) + L":Zone.Identifier";
    // The file should already exist: on NTFS, creating a stream on a missing name also creates an
    // empty file.
    THandle file(CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    const std::string text = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + url + "\r\n";
    DWORD written = 0;
    // A partial write counts as failure.
    return WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

}  // namespace lorivan::platform::win
