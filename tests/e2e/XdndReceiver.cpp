// A small XDND drop target for the drag-out tests: an override-redirect window at the given
// place that accepts every offer as a copy and prints one line per event ("position",
// "drop <uri-list>"), so the test sees exactly what a file manager would get.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
// Takes the window's x and y as arguments, 800 and 0 by default, and returns 2 without a display.
// After that it loops until it is killed. A drop takes two rounds: XdndDrop only asks for the
// data, and the SelectionNotify that follows prints it and tells the source that the drop is
// finished.
int main(int argc, char** argv) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    int x = argc > 1 ? atoi(argv[1]) : 800, y = argc > 2 ? atoi(argv[2]) : 0;
    XSetWindowAttributes attributes{};
    // The window manager leaves such a window alone, so it stays unframed at exactly x, y.
    attributes.override_redirect = True;
    attributes.background_pixel = 0xffffff;
    Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, 300, 300, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &attributes);
    Atom aware = XInternAtom(d, "XdndAware", False), enter = XInternAtom(d, "XdndEnter", False),
         position = XInternAtom(d, "XdndPosition", False), status = XInternAtom(d, "XdndStatus", False),
         drop = XInternAtom(d, "XdndDrop", False), finished = XInternAtom(d, "XdndFinished", False),
         leave = XInternAtom(d, "XdndLeave", False), selection = XInternAtom(d, "XdndSelection", False),
         copy = XInternAtom(d, "XdndActionCopy", False), uris = XInternAtom(d, "text/uri-list", False),
         prop = XInternAtom(d, "LORIVAN_DROP", False);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so an int would
    // not do.
    long version = 5;
    XChangeProperty(d, w, aware, XA_ATOM, 32, PropModeReplace, (unsigned char*)&version, 1);
    XStoreName(d, w, "xdnd-receiver");
    XSelectInput(d, w, PropertyChangeMask);
    XMapWindow(d, w);
    XFlush(d);
    // stdout is fully buffered when it goes to a file or pipe; without the flush, a waiting test
    // would not see the line.
    std::printf("ready %lu\n", w);
    std::fflush(stdout);
    Window source = 0;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage) {
            const auto& m = e.xclient;
            if (m.message_type == enter) source = m.data.l[0];
            else if (m.message_type == position) {
                XEvent r{};
                r.xclient.type = ClientMessage; r.xclient.display = d; r.xclient.window = m.data.l[0];
                r.xclient.message_type = status; r.xclient.format = 32;
                // l[1] = 1 accepts the drop, and l[4] names copy whatever action was asked for.
                // The zeros in l[2] and l[3] are an empty rectangle, so no area is exempt from
                // further position messages. The line printed below shows the source's requested
                // action.
                r.xclient.data.l[0] = w; r.xclient.data.l[1] = 1; r.xclient.data.l[4] = copy;
                XSendEvent(d, m.data.l[0], False, NoEventMask, &r); XFlush(d);
                std::printf("position action %s\n", XGetAtomName(d, m.data.l[4])); std::fflush(stdout);
            } else if (m.message_type == drop) {
                source = m.data.l[0];
                // Passes on the drop's own timestamp, so that the source can match the request to
                // this drag.
                XConvertSelection(d, selection, uris, prop, w, m.data.l[2] ? m.data.l[2] : CurrentTime); XFlush(d);
            } else if (m.message_type == leave) { std::printf("leave\n"); std::fflush(stdout); }
        } else if (e.type == SelectionNotify) {
            Atom type; int format; unsigned long n, after; unsigned char* data = nullptr;
            std::string text;
            // Property None means the source refused the conversion; the text stays empty and
            // "drop " is still printed. The length counts 32-bit units, so 1 << 20 reads up to 4
            // MiB.
            if (e.xselection.property != None &&
                XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data) == Success && data) {
                text.assign((char*)data, n); XFree(data);
            }
            // A URI list ends each entry with CR LF; blanks keep the event on one line, so
            // "a\r\nb\r\n" prints as "a  b  ".
            for (char& c : text) if (c == '\r' || c == '\n') c = ' ';
            std::printf("drop %s\n", text.c_str()); std::fflush(stdout);
            // Sent only after the data has been read, since the source may discard it once it gets
            // this message.
            XEvent r{};
            r.xclient.type = ClientMessage; r.xclient.display = d; r.xclient.window = source;
            r.xclient.message_type = finished; r.xclient.format = 32;
            r.xclient.data.l[0] = w; r.xclient.data.l[1] = 1; r.xclient.data.l[2] = copy;
            XSendEvent(d, source, False, NoEventMask, &r); XFlush(d);
        }
    }
}
