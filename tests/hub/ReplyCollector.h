// Collects store replies that arrive on the store thread, for tests to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "offline/StoreThread.h"

namespace lorivan::hubtest {

class TReplyCollector {
public:
    offline::TOfflineResult Callback() {
        // Notified under the lock: once a waiter has seen the reply, the store thread no
        // longer touches the collector, which may then go out of scope.
        return [this](const std::string& reply) {
            std::lock_guard lock(FLock);
            FReplies.push_back(reply);
            FArrived.notify_all();
        };
    }

    // Waits until `count` replies have arrived; false on time-out.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(FLock);
        return FArrived.wait_for(lock, timeout, [&] { return FReplies.size() >= count; });
    }

    std::vector<std::string> Replies() const {
        std::lock_guard lock(FLock);
        return FReplies;
    }
    std::size_t Count() const {
        std::lock_guard lock(FLock);
        return FReplies.size();
    }
    std::string At(std::size_t index) const {
        std::lock_guard lock(FLock);
        return index < FReplies.size() ? FReplies[index] : std::string();
    }

private:
    mutable std::mutex FLock;
    std::condition_variable FArrived;
    std::vector<std::string> FReplies;
};

// The pid a scripted store's echo names ("|pid=<pid>;n=...").
inline std::string EchoPid(const std::string& reply) {
    const auto start = reply.find("pid=");
    if (start == std::string::npos) return {};
    const auto end = reply.find(';', start);
    return reply.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
}

}  // namespace lorivan::hubtest
