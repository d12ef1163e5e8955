// Finding the browser window that is embedded somewhere below a host window (X11).
#pragma once

#include <memory>
#include <string>

#include "platform/Types.h"

namespace lorivan::app {

class TEmbeddedWindowFinder {
public:
    // `windowClass`: the X11 class the runtime gives its browser windows.
    explicit TEmbeddedWindowFinder(std::string windowClass);
    ~TEmbeddedWindowFinder();
    TEmbeddedWindowFinder(const TEmbeddedWindowFinder&) = delete;
    TEmbeddedWindowFinder& operator=(const TEmbeddedWindowFinder&) = delete;

    // The first viewable descendant of `topLevel` of that class, depth first; 0 when none.
    platform::NativeWindow Find(platform::NativeWindow topLevel);

private:
    struct TDisplay;
    std::unique_ptr<TDisplay> FDisplay;
    std::string FWindowClass;
};

}  // namespace lorivan::app
