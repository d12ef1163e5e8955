// Saving files where the user chooses, through the desktop's file chooser portal
// (org.freedesktop.portal.FileChooser on the session bus). The portal shows its dialog
// outside this process and answers later, so the request runs on a thread of its own and
// the store goes on answering pages meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace lorivan::store {

// A decrypted file ready in the private folder, and the name to suggest for it.
struct TSaveItem {
    std::string Prepared;
    std::string Name;
};

class TSavePortal {
public:
    TSavePortal();
    ~TSavePortal();
    TSavePortal(const TSavePortal&) = delete;
    TSavePortal& operator=(const TSavePortal&) = delete;

    // True when the portal took the request: once the user has chosen, each prepared file
    // is copied to the chosen place; in every case the prepared copies are removed then.
    // False when no portal is on the session bus or it refused: nothing was done.
    bool Ask(const std::vector<TSaveItem>& items);

private:
    struct TWorker;
    std::unique_ptr<TWorker> FWorker;
};

// Copies a prepared file to `target` (created or replaced); a partial copy is removed.
bool CopyPreparedFile(const std::string& prepared, const std::string& target);
// Removes a prepared file and its own folder.
void RemovePreparedFile(const std::string& prepared);

}  // namespace lorivan::store
