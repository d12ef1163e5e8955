// TClientGate: the door between a runtime's threads and one component's event client.
//
// Events reach a client on the runtime's UI thread and on its I/O thread, while the client
// is destroyed on the window thread. A delivery enters the gate before it calls the client
// and leaves it afterwards; closing the gate refuses every later delivery and waits until
// the ones under way on other threads have left. So no event can run in a client that is
// being destroyed, and none can start after it is gone.
//
// Deliveries never wait for each other (the UI and I/O threads run side by side, and a
// delivery may cause another one on the same thread). A gate closed on a thread that is
// itself inside a delivery (a client destroyed from within one of its own events) does not
// wait for that delivery.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace lorivan::platform {

class TClientGate {
public:
    // Entering succeeds while the gate is open; every successful Enter needs one Leave.
    bool Enter() {
        std::lock_guard lock(FLock);
        if (!FOpen) return false;
        ++FInside[std::this_thread::get_id()];
        return true;
    }
    void Leave() {
        std::lock_guard lock(FLock);
        auto it = FInside.find(std::this_thread::get_id());
        if (it != FInside.end() && --it->second == 0) FInside.erase(it);
        FLeft.notify_all();
    }
    // Refuses later deliveries, then waits for those under way on other threads.
    void Close() {
        std::unique_lock lock(FLock);
        FOpen = false;
        const auto self = std::this_thread::get_id();
        FLeft.wait(lock, [&] { return FInside.empty() || (FInside.size() == 1 && FInside.count(self) == 1); });
    }
    bool IsOpen() const {
        std::lock_guard lock(FLock);
        return FOpen;
    }

private:
    mutable std::mutex FLock;
    std::condition_variable FLeft;
    bool FOpen = true;
    std::map<std::thread::id, int> FInside;  // deliveries under way, by thread
};

// One delivery through a gate, for the length of a scope.
class TClientPass {
public:
    // A null gate (no component) lets nothing through.
    explicit TClientPass(TClientGate* gate) : FGate(gate), FEntered(gate && gate->Enter()) {}
    ~TClientPass() {
        if (FEntered) FGate->Leave();
    }
    TClientPass(const TClientPass&) = delete;
    TClientPass& operator=(const TClientPass&) = delete;
    explicit operator bool() const { return FEntered; }

private:
    TClientGate* FGate;
    bool FEntered;
};

}  // namespace lorivan::platform
