/*
 * Decodes save and drag actions into paths of prepared files, and copies the files of a save to
 * where the user chose. Both parsers take the raw list from FileListOf and check each entry; one
 * bad entry empties the whole result. The path check also guards the deletion: SavePreparedFiles
 * removes each source and then its folder, so it must get only paths that passed ParseSaveAction.
 */
#include "main/PreparedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/Base64.h"

namespace lorivan::main {

namespace {

constexpr std::size_t kMaxFiles = 50;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxName = 255;
constexpr int kMaxNumbered = 1000;

std::string BaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string_view Parent(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool HasControl(std::string_view text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up compare as large values; as negative signed chars
    // they would count as control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// <...>/lorivan-files*/run-*/<n>/<name>, every part a plain name, and a regular file.
bool IsPreparedPath(const std::string& path) {
    if (path.empty() || path.size() > kMaxPath || path[0] != '/' || HasControl(path)) return false;
    // The bound includes the size so that a trailing slash gives one last empty part: "/a/" has
    // size 3, the second round starts at 3 and is refused. With ".." let through, the folder names
    // tested below could belong to a path that leads elsewhere.
    for (std::size_t at = 1; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = std::string_view(path).substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    // For /t/lorivan-files-a/run-7/2/x.pdf this is /t/lorivan-files-a/run-7: its last part starts
    // with "run-", the one above with "lorivan-files".
    const std::string_view run = Parent(Parent(path));
    if (BaseName(run).rfind("run-", 0) != 0 || BaseName(Parent(run)).rfind("lorivan-files", 0) != 0) return false;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in the last place is not a regular file
    // and is refused.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsPlainName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
           name.find('/') == std::string::npos && !HasControl(name);
}

// Copies into `target`; with `replace` false an existing file is never touched (EEXIST).
int CopyTo(const std::string& source, const std::string& target, bool replace) {
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL makes the existence test and the creation one step. The EEXIST it gives for a taken
    // name is what sends CopyIntoFolder on to the next number.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), 0666);
    int error = out < 0 ? errno : 0;
    char buffer[65536];
    while (error == 0) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        // write may take fewer bytes than asked, so the rest is offered again from `done`. A
        // result of 0 becomes EIO, as errno tells nothing then and the loop would not move on.
        for (ssize_t done = 0; error == 0 && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error = w < 0 ? errno : EIO;
            else done += w;
        }
    }
    if (out >= 0 && ::close(out) != 0 && error == 0) error = errno;
    ::close(in);
    // Takes away a half-written target. When the open failed nothing may be unlinked: after EEXIST
    // that would delete the very file that has to stay.
    if (error != 0 && out >= 0) ::unlink(target.c_str());
    return error;
}

// Into a folder: the name, else "name (2).ext", "name (3).ext", … so nothing is overwritten.
bool CopyIntoFolder(const std::string& source, const std::string& folder, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".notes" becomes ".notes (2)", while "a.tar.gz" splits at
    // its last dot and becomes "a.tar (2).gz".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    for (int n = 1; n <= kMaxNumbered; ++n) {
        const std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + extension;
        const int error = CopyTo(source, folder + "/" + candidate, false);
        if (error != EEXIST) return error == 0;
    }
    return false;
}

// rmdir succeeds only on an empty folder, so a numbered folder goes away with its last file.
void RemovePrepared(const std::string& path) {
    ::unlink(path.c_str());
    ::rmdir(std::string(Parent(path)).c_str());
}

// The file list of a "<prefix>" + base64url(JSON {"files": [...]}) action: 1 to kMaxFiles
// entries; nullopt for anything else.
std::optional<nlohmann::json> FileListOf(std::string_view action, std::string_view prefix) {
    if (action.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string text(action.substr(prefix.size()));
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    platform::TBase64Rules rules;
    rules.PaddingOptional = true;
    const std::optional<std::string> json = platform::Base64Decode(text, rules);
    if (!json) return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value, which is no object and so is
    // dropped by the next test.
    nlohmann::json parsed = nlohmann::json::parse(*json, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("files") || !parsed["files"].is_array()) return std::nullopt;
    nlohmann::json& list = parsed["files"];
    if (list.empty() || list.size() > kMaxFiles) return std::nullopt;
    return std::move(list);
}

}  // namespace

std::vector<std::string> ParseDragAction(std::string_view action) {
    const auto list = FileListOf(action, kDragActionPrefix);
    if (!list) return {};
    std::vector<std::string> paths;
    for (const nlohmann::json& entry : *list) {
        if (!entry.is_string() || !IsPreparedPath(entry.get<std::string>())) return {};
        paths.push_back(entry.get<std::string>());
    }
    return paths;
}

std::vector<TPreparedFile> ParseSaveAction(std::string_view action) {
    const auto list = FileListOf(action, kSaveActionPrefix);
    if (!list) return {};
    std::vector<TPreparedFile> files;
    for (const nlohmann::json& entry : *list) {
        // The null default makes a missing key fail is_string just like a wrong type, so the two
        // reads below cannot throw.
        if (!entry.is_object() || !entry.value("path", nlohmann::json()).is_string() ||
            !entry.value("name", nlohmann::json()).is_string())
            return {};
        TPreparedFile file{entry["path"].get<std::string>(), entry["name"].get<std::string>()};
        if (!IsPreparedPath(file.Path) || !IsPlainName(file.Name)) return {};
        files.push_back(std::move(file));
    }
    return files;
}

void SavePreparedFiles(platform::IMainForm& form, const std::vector<TPreparedFile>& files) {
    if (files.empty()) return;
    bool failed = false;
    if (files.size() == 1) {
        const std::string target = form.ChooseSaveFile(files[0].Name);
        // The dialog has asked before replacing a file.
        if (!target.empty()) failed = CopyTo(files[0].Path, target, true) != 0;
    } else {
        const std::string folder = form.ChooseSaveFolder();
        // One failed file does not stop the others, and a single error box at the end stands for
        // all of them.
        if (!folder.empty())
            for (const TPreparedFile& file : files)
                if (!CopyIntoFolder(file.Path, folder, file.Name)) failed = true;
    }
    // Comes after the last copy, because it deletes the sources. It also runs after a cancelled
    // dialog or a failed copy, so the same action cannot be saved a second time.
    for (const TPreparedFile& file : files) RemovePrepared(file.Path);
    if (failed)
        form.MessageBox(platform::TMessageKind::mkError, kSaveFailedText, platform::TMessageButtons::mbOk,
                        platform::TMessageResult::mrOk);
}

}  // namespace lorivan::main
