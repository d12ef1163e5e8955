// The desktop's file drag on X11 through Qt: prepared files offered as file URLs
// (text/uri-list over XDND), copy only; and the pointer's state for the drag's button watch.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct _XDisplay;

namespace lorivan::desktop {

// Window thread: runs the drag of `paths` to its end; `done(true)` when it ran (dropped or
// cancelled), `done(false)` when it could not start.
void QtStartFileDrag(const std::vector<std::string>& paths, const std::function<void(bool)>& done);

// The X server's pointer and keyboard state, whichever window has the pointer; on a
// connection of its own, so that any thread may ask.
class TX11Pointer {
public:
    TX11Pointer();
    ~TX11Pointer();
    TX11Pointer(const TX11Pointer&) = delete;
    TX11Pointer& operator=(const TX11Pointer&) = delete;
    bool LeftButtonDown();
    bool EscapeDown();

private:
    std::mutex FLock;
    _XDisplay* FConnection = nullptr;
};

}  // namespace lorivan::desktop
