/*
 * Searches the X11 window tree below a host window for a viewable window of one class, over a
 * display connection that the finder opens for itself and closes when it is destroyed. Find starts
 * a recursive walk at the top-level window; without a connection it answers 0.
 */
#include "app/EmbeddedWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lorivan::app {

struct TEmbeddedWindowFinder::TDisplay {
    Display* Connection = XOpenDisplay(nullptr);
    ~TDisplay() {
        if (Connection) XCloseDisplay(Connection);
    }
};

namespace {
// Xlib allocates both strings of the hint, so they are freed here, after the comparison that reads
// res_class.
bool HasClass(Display* display, Window window, const std::string& windowClass) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    const bool match = hint.res_class && windowClass == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

// IsViewable also requires mapped ancestors, so a mapped window inside an unmapped host is passed
// over.
bool Viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// A child that fails either test is searched in turn before its next sibling. Children of the
// top-level window are tested at depth 0, so a match may lie up to nine levels below it.
Window Search(Display* display, Window window, const std::string& windowClass, int depth) {
    if (depth > 8) return 0;  // hosts nest a few levels at most
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        if (HasClass(display, children[i], windowClass) && Viewable(display, children[i]))
            found = children[i];
        else
            found = Search(display, children[i], windowClass, depth + 1);
    }
    if (children) XFree(children);
    return found;
}
}  // namespace

TEmbeddedWindowFinder::TEmbeddedWindowFinder(std::string windowClass)
    : FDisplay(std::make_unique<TDisplay>()), FWindowClass(std::move(windowClass)) {}

// Defined here, where TDisplay is complete, because unique_ptr must see the full type to delete
// it.
TEmbeddedWindowFinder::~TEmbeddedWindowFinder() = default;

platform::NativeWindow TEmbeddedWindowFinder::Find(platform::NativeWindow topLevel) {
    if (!FDisplay->Connection || !topLevel) return 0;
    return Search(FDisplay->Connection, Window(topLevel), FWindowClass, 0);
}

}  // namespace lorivan::app
