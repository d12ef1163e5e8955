// Attachments the store decrypted into its private folder for the main window to save
// where the user chooses, when no desktop portal could ask (the store's "save/" action).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "offline/StoreContract.h"
#include "platform/Toolkit.h"

namespace lorivan::main {

inline constexpr std::string_view kSaveActionPrefix = offline::kHeadSavePrefix;
inline constexpr const char* kSaveFailedText = "Přílohu se nepodařilo uložit.";

struct TPreparedFile {
    std::string Path;  // the decrypted copy in the store's private folder
    std::string Name;  // the name to save it under
};

// The files of a "save/" action: base64url of {"files":[{"path","name"}]}. Empty when the
// action is malformed or names anything but a prepared file of the store's private folder
// (a regular file two levels below a "run-" folder), since those files are removed after use.
std::vector<TPreparedFile> ParseSaveAction(std::string_view action);

inline constexpr std::string_view kDragActionPrefix = offline::kHeadDragPrefix;

// The files of a "drag/" action: base64url of {"files":[paths]}, each a prepared file of
// the store's private folder as for "save/". Empty when the action is malformed.
std::vector<std::string> ParseDragAction(std::string_view action);

// Window thread: asks where to save (one file: save as; several: a folder, where a name
// already taken gets a number), copies the files there and removes the prepared copies
// whatever the user chose. A failed copy is reported in an error box.
void SavePreparedFiles(platform::IMainForm& form, const std::vector<TPreparedFile>& files);

}  // namespace lorivan::main
