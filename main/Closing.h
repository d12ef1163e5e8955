// The closing protocol's fixed texts and the save request run in the local mail page.
#pragma once

namespace lorivan::main {

// Asks the local mail page to save what is being written. A page without lvPrepareClose
// answers "CLOSE_OK" at once; the answer comes back as a page action.
inline constexpr const char* kSaveBeforeCloseScript =
    "Promise.resolve(window.lvPrepareClose?.()).then("
    "()=>window.VantorelleLorivanOffline.postMessage(\"CLOSE_OK\"),"
    "()=>window.VantorelleLorivanOffline.postMessage(\"CLOSE_FAILED\"));";

inline constexpr const char* kSaveFailedText =
    "Koncept se nepodařilo uložit. Zkontrolujte rozpracované přílohy a volné místo.";
inline constexpr const char* kSaveUnconfirmedText =
    "Pošta nepotvrdila uložení rozpracované práce. Ukončit Lorivan i s rizikem ztráty "
    "posledních změn?";

}  // namespace lorivan::main
