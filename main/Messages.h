// The main window's own messages, posted to its handle and handled on the window thread.
// They are numbered upward from $8000, the first number the window system leaves to
// applications.
#pragma once

#include <cstdint>

namespace lorivan::main {

inline constexpr uint32_t WM_BROWSER_CREATED = 0x8001;       // the main browser exists
inline constexpr uint32_t WM_BROWSERS_GONE = 0x8002;         // the component has no browser left
inline constexpr uint32_t WM_TITLE_CHANGED = 0x8003;         // the main page's title changed
inline constexpr uint32_t WM_SETTINGS_REQUIRED = 0x8004;     // no usable login is stored
inline constexpr uint32_t WM_DETAILS_CLOSED = 0x8005;        // only the main browser is left
inline constexpr uint32_t WM_LOCAL_DETAILS_CLOSED = 0x8006;  // the last local detail closed
inline constexpr uint32_t WM_CLOSE_RESULT = 0x8007;          // the page saved (1) or failed (0)
inline constexpr uint32_t WM_SESSION_TIMER = 0x8008;         // run (1) or stop (0) the session timer
inline constexpr uint32_t WM_OFFER_LOCAL = 0x8009;           // offer the local mail
inline constexpr uint32_t WM_SYNC_CHANGED = 0x800A;          // show the pending sync snapshot
inline constexpr uint32_t WM_QUEUED_WORK = 0x800B;           // run work queued from other threads

// The window system's own close request, posted when the last browser is gone.
inline constexpr uint32_t WM_CLOSE = 0x0010;
// A system menu command (wParam), posted for the commands pages may ask for.
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;

}  // namespace lorivan::main
