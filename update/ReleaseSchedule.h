// TReleaseSchedule: when the next background release check is due. Due at once after start;
// every started check moves the due time a day ahead, a failed one brings it back to an hour
// after its end. Only the latest started check counts.
#pragma once

#include <cstdint>

namespace lorivan::update {

inline constexpr std::uint64_t kCheckEveryMs = 86400000;  // 24 hours
inline constexpr std::uint64_t kRetryAfterMs = 3600000;   // 1 hour

struct TReleaseSchedule {
    std::uint64_t FDue = 0;
    std::uint32_t FSerial = 0;

    bool Due(std::uint64_t nowTick) const { return nowTick >= FDue; }
    std::uint32_t Started(std::uint64_t nowTick) {
        ++FSerial;
        FDue = nowTick + kCheckEveryMs;
        return FSerial;
    }
    // True when `serial` is the latest check; a failed one is retried an hour from now.
    bool Completed(std::uint32_t serial, std::uint64_t nowTick, bool success) {
        if (serial != FSerial) return false;
        if (!success) FDue = nowTick + kRetryAfterMs;
        return true;
    }
};

}  // namespace lorivan::update
