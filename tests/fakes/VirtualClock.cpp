/*
 * Pending actions sit in a map ordered by due time and then id, and a second map leads from id to
 * due time so that Cancel can rebuild the key. Schedule, Cancel and AdvanceTo change both maps
 * together.
 */
#include "tests/fakes/VirtualClock.h"

namespace lorivan::fakes {

TVirtualClock::TEventId TVirtualClock::Schedule(std::uint64_t dueMs, std::function<void()> action) {
    const TEventId id = FNextId++;
    FEvents.emplace(TKey{dueMs, id}, std::move(action));
    FDueById.emplace(id, dueMs);
    return id;
}

void TVirtualClock::Cancel(TEventId id) {
    auto due = FDueById.find(id);
    if (due == FDueById.end()) return;
    FEvents.erase(TKey{due->second, id});
    FDueById.erase(due);
}

int TVirtualClock::AdvanceBy(std::uint64_t ms) { return AdvanceTo(FNow + ms); }

int TVirtualClock::AdvanceTo(std::uint64_t timeMs) {
    int ran = 0;
    while (!FEvents.empty() && FEvents.begin()->first.first <= timeMs) {
        auto first = FEvents.begin();
        const auto [due, id] = first->first;
        auto action = std::move(first->second);
        // The entry leaves both maps before the action runs, so an action that schedules or
        // cancels meets no half-handled event.
        FEvents.erase(first);
        FDueById.erase(id);
        if (due > FNow) FNow = due;
        action();
        ++ran;
    }
    if (timeMs > FNow) FNow = timeMs;
    return ran;
}

std::optional<std::uint64_t> TVirtualClock::NextDue() const {
    if (FEvents.empty()) return std::nullopt;
    return FEvents.begin()->first.first;
}

}  // namespace lorivan::fakes
