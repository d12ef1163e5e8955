// The documents' events as POSIX named semaphores.
#include "store/DocumentWatch.h"

#include <fcntl.h>
#include <semaphore.h>

#include "offline/StoreContract.h"

namespace lorivan::store {

TDocumentWatch::~TDocumentWatch() {
    for (auto& [token, event] : FEvents) sem_close(static_cast<sem_t*>(event));
}

void TDocumentWatch::Watch(const std::string& token) {
    if (token.empty() || FEvents.count(token)) return;
    // Only an event the host made is watched; the store never creates one.
    sem_t* event = sem_open(offline::DocumentEventName(token).c_str(), 0);
    if (event != SEM_FAILED) FEvents[token] = event;
}

void TDocumentWatch::Forget(const std::string& token) {
    auto it = FEvents.find(token);
    if (it == FEvents.end()) return;
    sem_close(static_cast<sem_t*>(it->second));
    FEvents.erase(it);
}

std::vector<std::string> TDocumentWatch::Gone() {
    std::vector<std::string> gone;
    for (const auto& [token, event] : FEvents) {
        int value = 0;
        if (sem_getvalue(static_cast<sem_t*>(event), &value) == 0 && value > 0) gone.push_back(token);
    }
    for (const std::string& token : gone) Forget(token);
    return gone;
}

}  // namespace lorivan::store
