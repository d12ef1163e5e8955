// Notices page documents that went away: the host signals a named event per document
// (offline::DocumentEventName: a POSIX semaphore, on Windows a named manual-reset event)
// when it drops the document, also without "CLOSE". store/posix/DocumentWatch.cpp and
// store/win/DocumentWatch.cpp open them.
#pragma once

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
    // The opened semaphore (sem_t*) or event HANDLE of each watched document.
    std::map<std::string, void*> FEvents;
};

}  // namespace lorivan::store
