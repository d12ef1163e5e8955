/*
 * Runs closures on one worker thread, taken from a map sorted by due time. Posting and stopping
 * change the shared state under FLock and wake the worker, which looks at the map afresh after
 * each wake-up or task.
 */
#include "platform/cdp/TaskThread.h"

#include <cstdio>
#include <exception>

#include <pthread.h>

namespace lorivan::platform::cdp {

TTaskThread::TTaskThread(std::string name) : FName(std::move(name)) {
    FThread = std::thread([this] { Run(); });
}

TTaskThread::~TTaskThread() { Stop(); }

void TTaskThread::Post(std::function<void()> task) { PostDelayed(std::move(task), 0); }

void TTaskThread::PostDelayed(std::function<void()> task, int64_t delayMs) {
    if (!task) return;
    std::lock_guard lock(FLock);
    if (FStopping) return;
    auto due = TClock::now() + std::chrono::milliseconds(delayMs < 0 ? 0 : delayMs);
    FTasks.emplace(std::make_pair(due, ++FSerial), std::move(task));
    FWake.notify_one();
}

bool TTaskThread::IsCurrent() const { return std::this_thread::get_id() == FThread.get_id(); }

void TTaskThread::Stop() {
    {
        std::lock_guard lock(FLock);
        // Set under the lock, so the worker cannot miss the wake-up between testing the flag and
        // starting to wait.
        FStopping = true;
        FWake.notify_all();
    }
    if (FThread.joinable() && !IsCurrent()) FThread.join();
    if (FThread.joinable() && IsCurrent()) FThread.detach();
}

void TTaskThread::Run() {
    // Linux allows 15 characters plus the terminator; a longer name would be refused.
    pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
    std::unique_lock lock(FLock);
    for (;;) {
        if (FTasks.empty()) {
            if (FStopping) return;
            FWake.wait(lock);
            continue;
        }
        auto first = FTasks.begin();
        auto now = TClock::now();
        if (first->first.first > now) {
            // Delayed tasks still pending at shutdown are dropped.
            if (FStopping) return;
            // A post or Stop ends this wait early, so an earlier task that arrives meanwhile goes
            // first.
            FWake.wait_until(lock, first->first.first);
            continue;
        }
        // Taken out of the map before unlocking, so the task can post more work without a
        // deadlock.
        auto task = std::move(first->second);
        FTasks.erase(first);
        lock.unlock();
        // An exception that left the thread function would terminate the process.
        try {
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[%s] task failed: %s\n", FName.c_str(), error.what());
        } catch (...) {
            std::fprintf(stderr, "[%s] task failed\n", FName.c_str());
        }
        lock.lock();
    }
}

}  // namespace lorivan::platform::cdp
