// The file list a drag offers on Windows (CF_HDROP): a moveable, zero-filled global block with
// a DROPFILES header (list offset 20, point (0, 0), not in the non-client area, wide
// characters), the path in UTF-16 and two terminating zero characters.
#pragma once

#include <windows.h>

#include <string>

namespace lorivan::platform::win {

// Owns the block; freed when it goes away unless Release handed it on.
class TFileDropBlock {
public:
    // An empty block (Get() null) when the memory cannot be had.
    explicit TFileDropBlock(const std::wstring& path);
    ~TFileDropBlock();
    TFileDropBlock(const TFileDropBlock&) = delete;
    TFileDropBlock& operator=(const TFileDropBlock&) = delete;

    HGLOBAL Get() const { return FBlock; }
    HGLOBAL Release();

private:
    HGLOBAL FBlock = nullptr;
};

}  // namespace lorivan::platform::win
