// The drag's file list as the system reads it back: one file, the whole path, nothing else.
#include "platform/win/FileDropBlock.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <shlobj.h>

namespace lorivan::platform::win {
namespace {

// Covers a path with non-ASCII characters, a very short one and one of 260 characters.
TEST(FileDropBlock, TheSystemReadsBackExactlyThePath) {
    for (const std::wstring& path : {std::wstring(L"C:\\Users\\jana\\AppData\\Local\\Temp\\lv\\Příloha – faktura.pdf"),
                                    std::wstring(L"C:\\a"), std::wstring(260, L'x')}) {
        TFileDropBlock block(path);
        ASSERT_NE(block.Get(), nullptr);
        // A 20-byte header, the characters, then two terminators: one ends the path, one ends the
        // list. "C:\a" gives (4 + 2) * 2 + 20 = 32 bytes.
        EXPECT_EQ(GlobalSize(block.Get()), (path.size() + 2) * sizeof(wchar_t) + 20);
        auto* header = static_cast<const DROPFILES*>(GlobalLock(block.Get()));
        ASSERT_NE(header, nullptr);
        // pFiles is the offset from the block's start to the list, which follows the header
        // directly.
        EXPECT_EQ(header->pFiles, 20u);
        EXPECT_TRUE(header->fWide);
        EXPECT_FALSE(header->fNC);
        EXPECT_EQ(header->pt.x, 0);
        EXPECT_EQ(header->pt.y, 0);
        GlobalUnlock(block.Get());

        auto* drop = static_cast<HDROP>(block.Get());
        // The index 0xFFFFFFFF asks for the number of files.
        EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), 1u);
        // The length excludes the terminator, so the buffer gets one more character and is trimmed
        // after the read.
        const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
        ASSERT_EQ(length, path.size());
        std::wstring read(length + 1, L'\0');
        DragQueryFileW(drop, 0, read.data(), length + 1);
        read.resize(length);
        EXPECT_TRUE(read == path);
    }
}

}  // namespace
}  // namespace lorivan::platform::win
