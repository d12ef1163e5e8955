#include "settings/WindowBounds.h"

#include <algorithm>

#include "settings/Settings.h"

namespace lorivan::settings {

using platform::TRect;

namespace {

void Put(platform::TBytes& out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::int32_t Get(const platform::TBytes& in, std::size_t offset) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | in[offset + static_cast<std::size_t>(i)];
    return static_cast<std::int32_t>(bits);
}

std::int64_t Overlap(const TRect& a, const TRect& b) {
    const std::int64_t left = std::max<std::int64_t>(a.X, b.X);
    const std::int64_t top = std::max<std::int64_t>(a.Y, b.Y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(a.X) + a.Width, std::int64_t(b.X) + b.Width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(a.Y) + a.Height, std::int64_t(b.Y) + b.Height);
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

int Clamp(int value, int low, int high) { return std::max(low, std::min(value, high)); }

}  // namespace

platform::TBytes EncodePlacement(const TWindowPlacement& p) {
    platform::TBytes out;
    out.reserve(kPlacementSize);
    for (std::int32_t value : {static_cast<std::int32_t>(kPlacementSize), p.Flags, p.ShowCommand, p.MinX, p.MinY,
                               p.MaxX, p.MaxY, p.Left, p.Top, p.Right, p.Bottom})
        Put(out, value);
    return out;
}

std::optional<TWindowPlacement> DecodePlacement(const platform::TRegValue& value) {
    const auto& b = value.Bytes;
    if (value.Type != platform::TRegValueType::rtBinary || b.size() != kPlacementSize) return std::nullopt;
    if (Get(b, 0) != static_cast<std::int32_t>(kPlacementSize)) return std::nullopt;
    TWindowPlacement p;
    p.Flags = Get(b, 4);
    p.ShowCommand = Get(b, 8);
    p.MinX = Get(b, 12);
    p.MinY = Get(b, 16);
    p.MaxX = Get(b, 20);
    p.MaxY = Get(b, 24);
    p.Left = Get(b, 28);
    p.Top = Get(b, 32);
    p.Right = Get(b, 36);
    p.Bottom = Get(b, 40);
    if (p.Left >= p.Right || p.Top >= p.Bottom) return std::nullopt;
    if (p.ShowCommand != kShowNormal && p.ShowCommand != kShowMaximized) return std::nullopt;
    return p;
}

bool LoadWindowPlacement(platform::IRegistry& registry, TWindowPlacement& placement) {
    try {
        auto key = registry.OpenCurrentUserKey(kSettingsKey, false);
        if (!key) return false;
        const auto value = key->ReadValue(kWindowPlacementValue);
        if (!value) return false;
        const auto decoded = DecodePlacement(*value);
        if (!decoded) return false;
        placement = *decoded;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SaveWindowPlacement(platform::IRegistry& registry, const TWindowPlacement& placement) {
    auto key = registry.OpenCurrentUserKey(kSettingsKey, true);
    if (!key) throw platform::TSystemError("the settings key cannot be opened");
    key->WriteValue(kWindowPlacementValue, platform::TRegValue::Binary(EncodePlacement(placement)));
}

TRect FitRectToWorkAreas(const TRect& rect, const std::vector<TRect>& areas, int primaryIndex, int minWidth,
                         int minHeight, int& chosen) {
    chosen = -1;
    if (areas.empty()) return rect;
    chosen = Clamp(primaryIndex, 0, static_cast<int>(areas.size()) - 1);
    std::int64_t best = 0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const std::int64_t overlap = Overlap(rect, areas[i]);
        if (overlap > best) {
            best = overlap;
            chosen = static_cast<int>(i);
        }
    }
    const TRect& w = areas[static_cast<std::size_t>(chosen)];
    TRect out;
    out.Width = Clamp(rect.Width, std::min(minWidth, w.Width), w.Width);
    out.Height = Clamp(rect.Height, std::min(minHeight, w.Height), w.Height);
    if (best > 0) {
        out.X = Clamp(rect.X, w.X, w.X + w.Width - out.Width);
        out.Y = Clamp(rect.Y, w.Y, w.Y + w.Height - out.Height);
    } else {
        out.X = w.X + (w.Width - out.Width) / 2;
        out.Y = w.Y + (w.Height - out.Height) / 2;
    }
    return out;
}

TRect FitWindowBounds(const TRect& rect, bool workspace, int minWidth, int minHeight,
                      const std::vector<TMonitorArea>& monitors, int primaryIndex) {
    std::vector<TRect> areas;
    for (const auto& monitor : monitors) {
        TRect area = monitor.Work;
        if (workspace) {
            area.X = monitor.Monitor.X;
            area.Y = monitor.Monitor.Y;
        }
        areas.push_back(area);
    }
    int chosen = -1;
    TRect fitted = FitRectToWorkAreas(rect, areas, primaryIndex, minWidth, minHeight, chosen);
    if (workspace && chosen >= 0) {
        const auto& monitor = monitors[static_cast<std::size_t>(chosen)];
        fitted.X += monitor.Work.X - monitor.Monitor.X;
        fitted.Y += monitor.Work.Y - monitor.Monitor.Y;
    }
    return fitted;
}

}  // namespace lorivan::settings
