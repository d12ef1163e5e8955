// The main window's table of page and store actions: which action is taken by which row,
// under which condition, and what the row does. The rows are tried in order; a row whose
// condition fails still takes its action, so nothing falls through to a later row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Runtime.h"

namespace lorivan::main {

// The system menu's commands that pages may ask for.
inline constexpr intptr_t kCommandOnline = 0x1E60;       // "Přihlásit online…"
inline constexpr intptr_t kCommandDiagnostics = 0x1E70;  // "Diagnostika synchronizace…"

enum class TOfflineRow {
    orIgnored,          // the window is closing
    orSyncState,        // "SYNC_STATE/…", "SYNC_META/…"
    orOpenDiagnostics,  // "OPEN_DIAGNOSTICS"
    orSyncAuth,         // "SYNC_AUTH"
    orOpenOnline,       // "OPEN_ONLINE"
    orNetLost,          // "NET_LOST"
    orCloseResult,      // "CLOSE_OK", "CLOSE_FAILED"
    orPopup,            // "popup/…"
    orOther,            // anything else: "lock", "refresh", "save/…", unknown words
};

// What the window knows when an action arrives (runtime UI thread).
struct TActionFacts {
    bool Closing = false;
    platform::BrowserId MainId = 0;  // 0 while there is no main browser
    bool LocalPage = false;          // the main browser shows the local mail
};

// What the rows do; an empty member does nothing. None of them may block: the hub may hold
// its lock while it hands an action over.
struct TActionEffects {
    std::function<void(const std::string& packet)> QueueSyncState;
    // Posts one of the window's messages to the window thread.
    std::function<void(uint32_t message, intptr_t wParam)> PostToWindow;
    std::function<void()> StartSessionLogin;
    // "popup/…", "lock" and "refresh": the online session's documents.
    std::function<void(platform::BrowserId browser, const std::string& action)> StoreAction;
    // "save/…": files the store prepared for saving.
    std::function<void(const std::string& action)> SavePrepared;
    // "drag/…": files the store prepared for a drag out of the local mail.
    std::function<void(const std::string& action)> DragPrepared;
};

TOfflineRow DispatchOfflineAction(const TActionFacts& facts, platform::BrowserId browser,
                                  const std::string& action, const TActionEffects& effects);

}  // namespace lorivan::main
