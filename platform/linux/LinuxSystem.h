// Small operating-system facilities on Linux.
#pragma once

#include <mutex>
#include <string>

#include "platform/System.h"

struct ifaddrs;
struct _XDisplay;

namespace lorivan::platform::linux_ {

// A named event as a POSIX named semaphore, created with the value 0 (not signalled).
// Signal raises the value to 1 once (further signals keep it at 1), so the event stays
// signalled for a process that checks it with sem_getvalue or sem_trywait (a waiter that
// takes the value and wants the event to stay signalled posts it back). The name is
// removed from the system when the object is destroyed.
class TSemaphoreEvent : public INamedEvent {
public:
    // Null when the semaphore cannot be created.
    static std::unique_ptr<TSemaphoreEvent> Create(const std::string& name);
    // Takes over an open semaphore (from sem_open) and the name it was created under.
    TSemaphoreEvent(std::string name, void* semaphore) : FName(std::move(name)), FSemaphore(semaphore) {}
    ~TSemaphoreEvent() override;
    TSemaphoreEvent(const TSemaphoreEvent&) = delete;
    TSemaphoreEvent& operator=(const TSemaphoreEvent&) = delete;
    void Signal() override;
    const std::string& Name() const { return FName; }

private:
    std::string FName;
    void* FSemaphore;
    std::mutex FLock;
};

// A valid semaphore name for `name`: one leading "/", every other "/" and "\" made "_";
// empty when the result would be empty or longer than the system allows.
std::string SemaphoreName(const std::string& name);

// Whether the interface list shows an interface that is up and running, is not a loopback
// interface and has an IPv4 address or an IPv6 address outside fe80::/10.
bool HasUsableInterface(const ifaddrs* list);

class TLinuxSystem : public ISystem {
public:
    TLinuxSystem() = default;
    ~TLinuxSystem() override;
    std::unique_ptr<INamedEvent> CreateNamedEvent(const std::string& name) override;
    bool ShellOpen(const std::string& target) override;
    // xdg-open's exit status is the outcome: 0 when the desktop's handler took the target.
    void ShellOpenWithOutcome(const std::string& target, std::function<void(bool opened)> done) override;
    bool IsConnected() override;
    std::uint64_t TickCount64() override;
    bool LeftMouseButtonDown() override;
    std::string ApplicationFolder() override;
    std::string LocalAppDataFolder() override;

private:
    std::mutex FDisplayLock;
    _XDisplay* FDisplay = nullptr;
    bool FDisplayTried = false;
};

}  // namespace lorivan::platform::linux_
