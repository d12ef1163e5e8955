// The main window's commands: on Windows the entries of the title bar's system menu; on Linux,
// where desktops give applications no access to that menu, the status area's menu button and
// context menu list them. Each posts WM_SYSCOMMAND with its identifier.
#pragma once

#include <cstdint>
#include <vector>

#include "main/OfflineActions.h"
#include "platform/Toolkit.h"

namespace lorivan::main {

inline constexpr intptr_t kCommandSettings = 0x1E00;  // "Nastavení…"
inline constexpr intptr_t kCommandUpdates = 0x1E10;   // "Aktualizace Lorivanu…"
inline constexpr intptr_t kCommandLocal = 0x1E20;     // "Offline pošta…"
inline constexpr intptr_t kCommandQuit = 0x1E50;      // "Ukončit Lorivan"
// The window system's own close command.
inline constexpr intptr_t kCommandClose = 0xF060;     // SC_CLOSE

// In menu order.
inline std::vector<platform::TMenuEntry> SystemMenuEntries() {
    return {{kCommandSettings, "Nastavení…"},
            {kCommandUpdates, "Aktualizace Lorivanu…"},
            {kCommandLocal, "Offline pošta…"},
            {kCommandDiagnostics, "Diagnostika synchronizace…"},
            {kCommandOnline, "Přihlásit online…"},
            {kCommandQuit, "Ukončit Lorivan"}};
}

}  // namespace lorivan::main
