/*
 * Builds the CF_HDROP block for one path in the constructor and keeps it until Release passes the
 * handle on or the destructor frees it. A failed allocation or lock leaves the handle null.
 */
#include "platform/win/FileDropBlock.h"

#include <shlobj.h>

#include <cstring>

namespace lorivan::platform::win {

TFileDropBlock::TFileDropBlock(const std::wstring& path) {
    static_assert(sizeof(DROPFILES) == 20, "the list follows a 20-byte header");
    // The two extra characters end the path and then the list: a 10-character path takes (10 + 2)
    // * 2 + 20 = 44 bytes.
    const SIZE_T size = (path.size() + 2) * sizeof(wchar_t) + sizeof(DROPFILES);
    FBlock = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (!FBlock) return;
    auto* header = static_cast<DROPFILES*>(GlobalLock(FBlock));
    if (!header) {
        GlobalFree(FBlock);
        FBlock = nullptr;
        return;
    }
    header->pFiles = sizeof(DROPFILES);
    header->pt = {0, 0};
    header->fNC = FALSE;
    header->fWide = TRUE;
    // The zero-filled block already holds both terminators.
    std::memcpy(reinterpret_cast<std::uint8_t*>(header) + sizeof(DROPFILES), path.data(),
                path.size() * sizeof(wchar_t));
    GlobalUnlock(FBlock);
}

TFileDropBlock::~TFileDropBlock() {
    if (FBlock) GlobalFree(FBlock);
}

HGLOBAL TFileDropBlock::Release() {
    HGLOBAL block = FBlock;
    FBlock = nullptr;
    return block;
}

}  // namespace lorivan::platform::win
