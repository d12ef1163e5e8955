// A thread of our own that runs posted closures one after another, some of them after a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lorivan::platform::cdp {

class TTaskThread {
public:
    explicit TTaskThread(std::string name);
    ~TTaskThread();
    TTaskThread(const TTaskThread&) = delete;
    TTaskThread& operator=(const TTaskThread&) = delete;

    void Post(std::function<void()> task);
    void PostDelayed(std::function<void()> task, int64_t delayMs);
    bool IsCurrent() const;
    // Runs what is due, then ends the thread; later posts are dropped.
    void Stop();

private:
    void Run();

    using TClock = std::chrono::steady_clock;
    std::string FName;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    // Ordered by due time, then by posting order, so equal times keep their order.
    std::multimap<std::pair<TClock::time_point, uint64_t>, std::function<void()>> FTasks;
    uint64_t FSerial = 0;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace lorivan::platform::cdp
