// The desktop's file drag on X11 through Qt: prepared files offered as file URLs
// (text/uri-list over XDND), copy only; and the pointer's state for the drag's button watch.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lorivan::desktop {

// Window thread: runs the drag of `paths` to its end; `done(true)` when it ran (dropped or
// cancelled), `done(false)` when it could not start.
void QtStartFileDrag(const std::vector<std::string>& paths, const std::function<void(bool)>& done);

// Any thread: the left mouse button is down / the Escape key is down (the X server's state,
// whichever window has the pointer).
bool X11LeftButtonDown();
bool X11EscapeDown();

}  // namespace lorivan::desktop
