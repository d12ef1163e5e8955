// The main window's saved placement: the 44-byte value "WindowPlacement" beside the startup
// settings, and the fitting of a rectangle onto the monitors' work areas.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Registry.h"
#include "platform/Types.h"

namespace lorivan::settings {

inline constexpr const char* kWindowPlacementValue = "WindowPlacement";
inline constexpr std::size_t kPlacementSize = 44;
inline constexpr std::int32_t kShowNormal = 1;
inline constexpr std::int32_t kShowMinimized = 2;
inline constexpr std::int32_t kShowMaximized = 3;

// The Windows structure, field for field; the normal rectangle as left, top, right, bottom.
struct TWindowPlacement {
    std::int32_t Flags = 0;
    std::int32_t ShowCommand = kShowNormal;
    std::int32_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TWindowPlacement&) const = default;
};

// Little-endian, 44 bytes, the length field first.
platform::TBytes EncodePlacement(const TWindowPlacement& placement);
// Only a binary value of exactly 44 bytes with length 44, a non-empty normal rectangle and
// show command 1 or 3.
std::optional<TWindowPlacement> DecodePlacement(const platform::TRegValue& value);

// Never fails: false when nothing valid is stored.
bool LoadWindowPlacement(platform::IRegistry& registry, TWindowPlacement& placement);
// Raises platform::TSystemError with the system's text when the key cannot be written.
void SaveWindowPlacement(platform::IRegistry& registry, const TWindowPlacement& placement);

// One monitor: its whole area and its work area (without panels), in screen coordinates.
struct TMonitorArea {
    platform::TRect Monitor;
    platform::TRect Work;
};

// The rectangle fitted into the work area that holds most of it (ties: the earlier one);
// with none overlapping, centred in the primary's. `chosen` is the area's index, -1 without areas.
platform::TRect FitRectToWorkAreas(const platform::TRect& rect, const std::vector<platform::TRect>& areas,
                                   int primaryIndex, int minWidth, int minHeight, int& chosen);

// The same for the monitors; with `workspace` the rectangle is in workspace coordinates
// (relative to each work area's own corner, as the placement stores it); the result is
// in screen coordinates.
platform::TRect FitWindowBounds(const platform::TRect& rect, bool workspace, int minWidth, int minHeight,
                                const std::vector<TMonitorArea>& monitors, int primaryIndex);

}  // namespace lorivan::settings
