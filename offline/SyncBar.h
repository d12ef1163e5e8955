// The sync status bar without a toolkit: the snapshot that the status packets build up,
// what the bar says about a snapshot, and where each of its texts goes on a bar of a given
// size. The toolkit's bar only measures and paints what the layout decides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Toolkit.h"

namespace lorivan::offline {

// The synchronisation state as the bar shows it. "SYNC_STATE" packets set the status,
// readiness, counts and time; "SYNC_META" packets the rest.
struct TSyncSnapshot {
    std::string Status;  // a state word; empty: nothing to show
    bool Ready = false;
    bool HasMeta = false;
    bool Files = false;  // attachments are downloaded too (false: on demand)
    int64_t Missing = 0;
    int64_t Pending = 0;
    int64_t Failed = 0;
    int64_t Boxes = 0;
    int64_t LastUtcMs = 0;  // 0: no completed synchronisation
    int64_t EstimateMinutes = 0;
    bool operator==(const TSyncSnapshot&) const = default;
};

inline constexpr std::size_t kMaxSyncPacket = 140;
// The largest count a page script can carry exactly (2^53 - 1).
inline constexpr int64_t kMaxSyncCount = 9'007'199'254'740'991;
// 9999-12-31 00:00 UTC: later times cannot be shown as a date.
inline constexpr int64_t kMaxSyncTimeMs = 253'402'214'400'000;

// Applies one "SYNC_STATE/..." or "SYNC_META/..." packet. A packet that does not match its
// form exactly leaves the snapshot unchanged and returns false.
bool ParseSyncPacket(TSyncSnapshot& snapshot, std::string_view packet);

// The clock and number format the texts use; the system's own, or fixed ones in tests.
struct TSyncTextContext {
    int64_t NowUtcMs = 0;
    // Seconds to add to a UTC time (seconds since 1970) to get the local time there.
    std::function<int64_t(int64_t utcSeconds)> UtcOffset;
    std::string ThousandsSeparator;
};
// Now, the local time zone and the user's thousands separator (a no-break space, as in
// Czech, when the locale has none).
TSyncTextContext SystemSyncTextContext();

// "#,##0" with the given separator.
std::string FormatCount(int64_t value, const std::string& separator);

// The bar's texts and dot for a snapshot; an empty view (hidden bar) for an empty status.
platform::TSyncBarView DescribeSyncSnapshot(const TSyncSnapshot& snapshot,
                                            const TSyncTextContext& context);

inline constexpr const char* kDiagnosticsLink = "Diagnostika…";

// Colours of the painted bar (0xRRGGBB).
inline constexpr uint32_t kBarBackground = 0xF8FAFB;
inline constexpr uint32_t kBarTopLine = 0xDAE2E8;
inline constexpr uint32_t kLinkColour = 0x264CA5;
inline constexpr uint32_t kStateColour = 0x1E3045;
inline constexpr uint32_t kDetailColour = 0x4E5F73;
inline constexpr uint8_t kHaloAlpha = 35;

// Scales a length of the 28-pixel design to a bar `height` pixels high, rounding to the
// nearest pixel like an integer multiply-divide does.
int ScaleToBar(int length, int height);

// Which time text the bar found room for.
enum class TSyncTimeFit { tfLong, tfShort, tfNone };

// One single-line text: drawn vertically centred from X1 to X2 (and from y 1 to the bar's
// height), ended with an ellipsis when it does not fit; nothing when X1 >= X2.
struct TSyncBarText {
    std::string Text;
    int X1 = 0, X2 = 0;
    bool RightAligned = false;
    uint32_t Colour = 0;
    bool operator==(const TSyncBarText&) const = default;
};

struct TSyncBarLayout {
    int DotX = 0, DotY = 0, HaloRadius = 0, DotRadius = 0;
    int FontPixels = 0;
    bool ShowsDiagnostics = false;
    TSyncTimeFit Time = TSyncTimeFit::tfNone;
    std::vector<TSyncBarText> Texts;  // in painting order; empty texts are left out
};

// The width in pixels of a text in the bar's font at the layout's FontPixels.
using TMeasureText = std::function<int(const std::string&)>;

// Decides what the bar shows at `width` × `height`: on a narrow bar the long time text gives
// way to the short one, which is then dropped; "Diagnostika…" goes before the state sentence
// would be cut, and the detail line is cut first of all.
TSyncBarLayout LayoutSyncBar(const platform::TSyncBarView& view, int width, int height,
                             const TMeasureText& measure);

}  // namespace lorivan::offline
