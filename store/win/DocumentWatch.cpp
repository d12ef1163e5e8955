// The documents' events as named manual-reset events (the host creates them with
// CreateEventW and sets them when the document goes).
#include <windows.h>

#include "offline/StoreContract.h"
#include "platform/win/WinText.h"
#include "store/DocumentWatch.h"

namespace lorivan::store {

TDocumentWatch::~TDocumentWatch() {
    for (auto& [token, event] : FEvents) CloseHandle(static_cast<HANDLE>(event));
}

void TDocumentWatch::Watch(const std::string& token) {
    if (token.empty() || FEvents.count(token)) return;
    // Only an event the host made is watched; the store never creates one.
    const HANDLE event =
        OpenEventW(SYNCHRONIZE, FALSE, platform::win::Widen(offline::DocumentEventName(token)).c_str());
    if (event) FEvents[token] = event;
}

void TDocumentWatch::Forget(const std::string& token) {
    auto it = FEvents.find(token);
    if (it == FEvents.end()) return;
    CloseHandle(static_cast<HANDLE>(it->second));
    FEvents.erase(it);
}

std::vector<std::string> TDocumentWatch::Gone() {
    std::vector<std::string> gone;
    for (const auto& [token, event] : FEvents)
        if (WaitForSingleObject(static_cast<HANDLE>(event), 0) == WAIT_OBJECT_0) gone.push_back(token);
    for (const std::string& token : gone) Forget(token);
    return gone;
}

}  // namespace lorivan::store
