// Where the sync status bar's dot and texts go, given its size and a way to measure text.
// The layout is designed for a bar 28 pixels high; every length scales with the height.
#include "offline/SyncBar.h"

namespace lorivan::offline {

int ScaleToBar(int length, int height) {
    // Rounded like an integer multiply-divide, so 150 % gives 10.5 -> 11, not 10.
    const long long product = static_cast<long long>(length) * height;
    return static_cast<int>(product >= 0 ? (product + 14) / 28 : (product - 14) / 28);
}

TSyncBarLayout LayoutSyncBar(const platform::TSyncBarView& view, int width, int height,
                             const TMeasureText& measure) {
    const auto S = [height](int n) { return ScaleToBar(n, height); };
    TSyncBarLayout layout;
    layout.DotX = S(16);
    layout.DotY = (height + 1) / 2;
    layout.HaloRadius = S(7);
    layout.DotRadius = S(4);
    layout.FontPixels = S(12);

    const auto width_of = [&measure](const std::string& text) {
        return text.empty() ? 0 : measure(text);
    };
    const auto add = [&layout](const std::string& text, int x1, int x2, bool right, uint32_t colour) {
        if (!text.empty() && x1 < x2) layout.Texts.push_back({text, x1, x2, right, colour});
    };

    int right = width - S(12);
    const int stateEnd = S(28) + width_of(view.State);

    // The link only while the whole sentence still fits beside it.
    const int linkWidth = width_of(kDiagnosticsLink);
    if (S(32) + stateEnd + linkWidth < right) {
        layout.ShowsDiagnostics = true;
        add(kDiagnosticsLink, right - linkWidth, right, true, kLinkColour);
        right -= linkWidth + S(18);
    }

    // The long time while the details fit too, then the short time, then none.
    const std::string* time = &view.Time;
    layout.Time = TSyncTimeFit::tfLong;
    if (right < S(26) + stateEnd + width_of(*time) + width_of(view.Detail)) {
        time = &view.ShortTime;
        layout.Time = TSyncTimeFit::tfShort;
        if (right < S(22) + stateEnd + width_of(*time)) {
            time = nullptr;
            layout.Time = TSyncTimeFit::tfNone;
        }
    }
    if (time && time->empty()) layout.Time = TSyncTimeFit::tfNone;
    if (layout.Time != TSyncTimeFit::tfNone) {
        const int timeWidth = width_of(*time);
        add(*time, right - timeWidth, right, true, kDetailColour);
        right -= timeWidth + S(16);
    }

    add(view.State, S(28), right, false, kStateColour);
    add(view.Detail, stateEnd + S(14), right, false, kDetailColour);
    return layout;
}

}  // namespace lorivan::offline
