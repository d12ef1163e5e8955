// Small operating-system facilities: named events, the shell, connectivity, clocks, folders.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lorivan::platform {

// A named manual-reset event that another process can wait on.
class INamedEvent {
public:
    virtual ~INamedEvent() = default;
    virtual void Signal() = 0;
};

class ISystem {
public:
    virtual ~ISystem() = default;
    // Null when the event cannot be created.
    virtual std::unique_ptr<INamedEvent> CreateNamedEvent(const std::string& name) = 0;
    // Opens a URL or file with the desktop's default handler; false when it could not start.
    virtual bool ShellOpen(const std::string& target) = 0;
    // Opens like ShellOpen and reports the opener's own outcome once it is known: `done`
    // gets false when the opener could not start or said it failed. Never waits on the
    // caller's thread: `done` may run later on another thread. Default: ShellOpen's answer.
    virtual void ShellOpenWithOutcome(const std::string& target, std::function<void(bool opened)> done) {
        const bool opened = ShellOpen(target);
        if (done) done(opened);
    }
    virtual bool IsConnected() = 0;
    // Milliseconds since an arbitrary start, monotonic.
    virtual std::uint64_t TickCount64() = 0;
    virtual bool LeftMouseButtonDown() = 0;
    // The folder of the running executable, with a trailing "/".
    virtual std::string ApplicationFolder() = 0;
    // LOCALAPPDATA when set, else the XDG data folder; empty when neither is known.
    virtual std::string LocalAppDataFolder() = 0;
};

// A fresh GUID in its 38-character braced, upper-case text form.
std::string NewGuidText();

}  // namespace lorivan::platform
