// A blocking queue with a fixed depth: pushing into a full queue fails at once,
// popping waits a bounded time so that the consumer can notice it should stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace lorivan::offline {

template <typename T>
class TBoundedQueue {
public:
    explicit TBoundedQueue(std::size_t depth) : FDepth(depth) {}

    // False when the queue already holds `depth` items; the item is then left untouched.
    bool TryPush(T& item) {
        {
            std::lock_guard lock(FMutex);
            if (FItems.size() >= FDepth) return false;
            FItems.push_back(std::move(item));
        }
        FNotEmpty.notify_one();
        return true;
    }

    std::optional<T> Pop(std::chrono::milliseconds wait) {
        std::unique_lock lock(FMutex);
        if (!FNotEmpty.wait_for(lock, wait, [this] { return !FItems.empty(); }))
            return std::nullopt;
        T item = std::move(FItems.front());
        FItems.pop_front();
        return item;
    }

    // Drops everything still queued and returns how many items that was.
    std::size_t Clear() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(FMutex);
            dropped.swap(FItems);
        }
        return dropped.size();
    }

    std::size_t Size() const {
        std::lock_guard lock(FMutex);
        return FItems.size();
    }

private:
    const std::size_t FDepth;
    mutable std::mutex FMutex;
    std::condition_variable FNotEmpty;
    std::deque<T> FItems;
};

}  // namespace lorivan::offline
