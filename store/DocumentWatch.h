// Notices page documents that went away: the host signals a named semaphore per
// document (offline::DocumentEventName) when it drops the document, also without "CLOSE".
#pragma once

#include <semaphore.h>

#include <map>
#include <string>
#include <vector>

namespace lorivan::store {

class TDocumentWatch {
public:
    TDocumentWatch() = default;
    ~TDocumentWatch();
    TDocumentWatch(const TDocumentWatch&) = delete;
    TDocumentWatch& operator=(const TDocumentWatch&) = delete;

    // Starts watching a document's event when the host created one.
    void Watch(const std::string& token);
    void Forget(const std::string& token);
    // Documents whose event was signalled since the last call; they are forgotten.
    std::vector<std::string> Gone();

private:
    std::map<std::string, sem_t*> FEvents;
};

}  // namespace lorivan::store
