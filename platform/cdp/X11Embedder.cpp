/*
 * Finds a browser's top-level window by process, class and title, moves it into a host window, and
 * then sizes, focuses, names and releases it. All of this goes through one Xlib connection, whose
 * use after construction is serialised by FLock. If the display could not be opened, each
 * operation returns at once without effect. The usual order is to find, embed, then resize or
 * focus, and to release the child before its host window is destroyed.
 */
#include "platform/cdp/X11Embedder.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lorivan::platform::cdp {

namespace {

// Reads at most 4096 units of 32 bits, that is 16384 bytes. A missing property, one of another
// type and one not in 8-bit format all come back as an empty text.
std::string StringProperty(Display* display, Window window, Atom property, Atom type) {
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

// Gives -1 when the property is missing or malformed, which no real process id equals.
long CardinalProperty(Display* display, Window window, Atom property) {
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &actualType, &format,
                           &count, &after, &data) == Success &&
        data) {
        // Xlib hands out 32-bit items as an array of long, even where long has 64 bits.
        if (format == 32 && count == 1) value = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return value;
}

// Errors about windows that vanished mid-walk are expected; they must not end the host.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

TX11Embedder::TX11Embedder(const std::string& display) {
    XInitThreads();
    FDisplay = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!FDisplay) return;
    // The handler applies to the whole process and replaces Xlib's default one, which exits on an
    // error.
    XSetErrorHandler(IgnoreErrors);
    // Atoms belong to one X server: each embedder interns its own.
    FPidAtom = XInternAtom(FDisplay, "_NET_WM_PID", False);
    FTypeAtom = XInternAtom(FDisplay, "_NET_WM_WINDOW_TYPE", False);
    FNameAtom = XInternAtom(FDisplay, "_NET_WM_NAME", False);
    FUtf8Atom = XInternAtom(FDisplay, "UTF8_STRING", False);
}

TX11Embedder::~TX11Embedder() {
    if (FDisplay) XCloseDisplay(FDisplay);
}

// Walks the tree depth first and returns the first match, or 0. The caller holds FLock. The root's
// children are depth 0 and the walk descends while depth is below 3, so it covers four levels.
NativeWindow TX11Embedder::Search(unsigned long window, pid_t pid, const std::string& windowClass,
                                  const std::string& titleMark, const std::set<NativeWindow>& known,
                                  int depth) {
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    // Fails when the window has vanished since its parent was listed; that branch then counts as
    // empty.
    if (!XQueryTree(FDisplay, window, &root, &parent, &children, &count)) return 0;
    const Atom pidAtom = FPidAtom, typeAtom = FTypeAtom, nameAtom = FNameAtom, utf8Atom = FUtf8Atom;
    NativeWindow found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Window candidate = children[i];
        if (CardinalProperty(FDisplay, candidate, pidAtom) == pid) {
            XClassHint hint{};
            bool ours = false;
            if (XGetClassHint(FDisplay, candidate, &hint)) {
                // Either half of the class hint may match, and either may be null.
                ours = (hint.res_class && windowClass == hint.res_class) ||
                       (hint.res_name && windowClass == hint.res_name);
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
            XWindowAttributes attributes{};
            // If the window is already gone, the zeroed width stays 0 and fails the width test
            // below.
            XGetWindowAttributes(FDisplay, candidate, &attributes);
            // The 10x10 group leader and the clipboard window carry no window type.
            bool typed = !StringProperty(FDisplay, candidate, typeAtom, AnyPropertyType).empty() ||
                         [&] {
                             // A window type is a list of atoms in 32-bit format, which
                             // StringProperty returns as empty, so the item count is asked for
                             // directly.
                             Atom actual;
                             int format;
                             unsigned long n, after;
                             unsigned char* data = nullptr;
                             bool has = XGetWindowProperty(FDisplay, candidate, typeAtom, 0, 1, False,
                                                           XA_ATOM, &actual, &format, &n, &after,
                                                           &data) == Success &&
                                        n > 0;
                             if (data) XFree(data);
                             return has;
                         }();
            std::string title = StringProperty(FDisplay, candidate, nameAtom, utf8Atom);
            // Windows without the UTF-8 title may still have the older WM_NAME.
            if (title.empty()) title = StringProperty(FDisplay, candidate, XA_WM_NAME, XA_STRING);
            if (ours && typed && attributes.width > 10 && !known.count(candidate) &&
                (titleMark.empty() || title.find(titleMark) != std::string::npos))
                found = candidate;
        }
        // Descends whatever the candidate's process is, because a window manager's frame belongs
        // to another process and holds the browser window below it.
        if (!found && depth < 3) found = Search(candidate, pid, windowClass, titleMark, known, depth + 1);
    }
    if (children) XFree(children);
    return found;
}

NativeWindow TX11Embedder::FindBrowserWindow(pid_t pid, const std::string& windowClass,
                                             const std::string& titleMark,
                                             const std::set<NativeWindow>& known, int timeoutMs) {
    if (!FDisplay) return 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches at least once, even with a timeout of 0. The lock is dropped between rounds, so
    // other calls get through during the sleep.
    do {
        {
            std::lock_guard lock(FLock);
            NativeWindow found =
                Search(DefaultRootWindow(FDisplay), pid, windowClass, titleMark, known, 0);
            if (found) return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return 0;
}

bool TX11Embedder::Embed(NativeWindow child, NativeWindow parent, const TRect& bounds) {
    if (!FDisplay || !child || !parent) return false;
    // Held through the waits below, about 1.1 seconds at most, so other calls on this embedder
    // wait that long.
    std::lock_guard lock(FLock);
    Window window = Window(child);
    XWindowAttributes attributes{};
    XGetWindowAttributes(FDisplay, window, &attributes);
    // A window the window manager already manages must be withdrawn first, or the WM
    // keeps its frame and the host stays empty.
    if (attributes.map_state != IsUnmapped) {
        // Besides unmapping the window, this sends the root a notice that tells the window manager
        // to let go of it.
        XWithdrawWindow(FDisplay, window, DefaultScreen(FDisplay));
        XSync(FDisplay, False);
        // Waits up to 40 * 25 = 1000 ms for the unmapping, then goes on regardless.
        for (int i = 0; i < 40; ++i) {
            XGetWindowAttributes(FDisplay, window, &attributes);
            if (attributes.map_state == IsUnmapped) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A size that is not positive keeps the window's own: bounds of 0x600 on an 800x500 window
    // give 800x600.
    int width = bounds.Width > 0 ? bounds.Width : attributes.width;
    int height = bounds.Height > 0 ? bounds.Height : attributes.height;
    XReparentWindow(FDisplay, window, Window(parent), bounds.X, bounds.Y);
    XMoveResizeWindow(FDisplay, window, bounds.X, bounds.Y, unsigned(width), unsigned(height));
    // Mapped only after it has its parent, place and size, so it does not show up elsewhere first.
    XMapWindow(FDisplay, window);
    XSync(FDisplay, False);
    return true;
}

void TX11Embedder::Resize(NativeWindow child, const TRect& bounds) {
    // X refuses a zero size, and a negative one would turn into a huge unsigned number.
    if (!FDisplay || !child || bounds.Width <= 0 || bounds.Height <= 0) return;
    std::lock_guard lock(FLock);
    XMoveResizeWindow(FDisplay, Window(child), bounds.X, bounds.Y, unsigned(bounds.Width),
                      unsigned(bounds.Height));
    XFlush(FDisplay);
}

// There is no event to take a timestamp from here, so the server's current time is used.
void TX11Embedder::Focus(NativeWindow child) { TakeFocus(child, CurrentTime); }

void TX11Embedder::TakeFocus(NativeWindow child, unsigned long time) {
    if (!FDisplay || !child) return;
    std::lock_guard lock(FLock);
    // If the child later stops being viewable, the focus falls back to its parent. The server
    // ignores a time older than the last focus change.
    XSetInputFocus(FDisplay, Window(child), RevertToParent, time);
    XFlush(FDisplay);
}

void TX11Embedder::SetTitle(NativeWindow window, const std::string& title) {
    if (!FDisplay || !window) return;
    std::lock_guard lock(FLock);
    // Format 8 counts in bytes, so the UTF-8 length fits as it is. Search reads this same property
    // first when it looks for a title mark.
    XChangeProperty(FDisplay, Window(window), FNameAtom, FUtf8Atom, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XFlush(FDisplay);
}

void TX11Embedder::Release(NativeWindow child) {
    if (!FDisplay || !child) return;
    std::lock_guard lock(FLock);
    // Unmapped first, because a mapped window would reappear on the desktop once it is a child of
    // the root.
    XUnmapWindow(FDisplay, Window(child));
    XReparentWindow(FDisplay, Window(child), DefaultRootWindow(FDisplay), 0, 0);
    // Waits until the server has carried out the move; a child still inside the host window would
    // be destroyed with it.
    XSync(FDisplay, False);
}

void TX11Embedder::PrepareHostWindow(NativeWindow topLevel) {
    if (!FDisplay || !topLevel) return;
    std::lock_guard lock(FLock);
    Window window = Window(topLevel);
    XWMHints* hints = XGetWMHints(FDisplay, window);
    XWMHints fresh{};
    // Existing hints are changed in place, so the icon, group and other fields survive.
    XWMHints* use = hints ? hints : &fresh;
    // Without this flag the window manager disregards the input field.
    use->flags |= InputHint;
    use->input = False;
    XSetWMHints(FDisplay, window, use);
    if (hints) XFree(hints);
    Atom takeFocus = XInternAtom(FDisplay, "WM_TAKE_FOCUS", False);
    Atom* protocols = nullptr;
    int count = 0;
    std::vector<Atom> list;
    if (XGetWMProtocols(FDisplay, window, &protocols, &count)) {
        // Setting the protocols replaces the whole list, so entries such as WM_DELETE_WINDOW must
        // be carried over.
        list.assign(protocols, protocols + count);
        XFree(protocols);
    }
    bool present = false;
    for (Atom atom : list) present = present || atom == takeFocus;
    // Added only when absent, so preparing the same window twice leaves no duplicate.
    if (!present) list.push_back(takeFocus);
    XSetWMProtocols(FDisplay, window, list.data(), int(list.size()));
    XFlush(FDisplay);
}

}  // namespace lorivan::platform::cdp
