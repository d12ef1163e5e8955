// A virtual millisecond clock for tests: nothing happens until the test moves time on.
//
// Window timers, delayed runtime tasks and the fake tick count all read this clock, so a
// test decides exactly when each of them becomes due. Single-threaded: only the test's own
// thread schedules and advances.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace lorivan::fakes {

class TVirtualClock {
public:
    using TEventId = std::uint64_t;

    // Starts well above zero, so that code comparing tick counts with 0 is not flattered.
    explicit TVirtualClock(std::uint64_t startMs = 10'000'000) : FNow(startMs) {}
    TVirtualClock(const TVirtualClock&) = delete;
    TVirtualClock& operator=(const TVirtualClock&) = delete;

    std::uint64_t Now() const { return FNow; }

    // Runs `action` once the clock reaches `dueMs` (at once on the next advance when it is
    // already past). Actions due at the same time run in the order they were scheduled.
    TEventId Schedule(std::uint64_t dueMs, std::function<void()> action);
    TEventId ScheduleIn(std::uint64_t delayMs, std::function<void()> action) {
        return Schedule(FNow + delayMs, std::move(action));
    }
    void Cancel(TEventId id);

    // Moves time forward, running every action that falls due on the way in order of due
    // time; while an action runs, Now() is its due time. Actions may schedule or cancel.
    // Returns the number of actions run.
    int AdvanceBy(std::uint64_t ms);
    int AdvanceTo(std::uint64_t timeMs);

    std::size_t PendingCount() const { return FEvents.size(); }
    std::optional<std::uint64_t> NextDue() const;

private:
    using TKey = std::pair<std::uint64_t, TEventId>;  // due time, then scheduling order
    std::map<TKey, std::function<void()>> FEvents;
    std::map<TEventId, std::uint64_t> FDueById;
    std::uint64_t FNow;
    TEventId FNextId = 1;
};

}  // namespace lorivan::fakes
