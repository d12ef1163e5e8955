/*
 * Turns untrusted display names into usable file names and gives each created file a numbered
 * folder inside a lazily made, locked run folder. Construction first sweeps the base for runs
 * whose lock nobody holds; the first Create then makes this store's run through EnsureRun, and
 * later calls reuse it. The lock file is what sweeps by other stores go by, so it has to stay held
 * for as long as the run is in use.
 */
#include "store/TempFiles.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/TextCoding.h"
#include "store/DataFolder.h"
#include "store/FileSystem.h"
#include "store/Sessions.h"

namespace lorivan::store {

namespace {

constexpr const char* kRunPrefix = "run-";
constexpr const char* kLockName = ".lock";
constexpr std::size_t kMaxExtension = 16;
// A run folder without its lock file may be one that another store is creating right now.
constexpr std::int64_t kUnlockedGraceSeconds = 60;
constexpr const char* kFallbackName = "příloha";

bool Unsafe(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\';
}

}  // namespace

std::string SafeFileName(const std::string& name) {
    std::string clean;
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = platform::Utf8Sequence(name, at, cp);
        // Zero length means no sequence could be read here: one byte becomes "_" and decoding
        // resumes at the next byte.
        if (length == 0) {
            clean.push_back('_');
            ++at;
            continue;
        }
        if (Unsafe(cp))
            clean.push_back('_');
        else
            clean.append(name, at, length);
        at += length;
    }
    // A leading "-" reads as an option to whatever opens the file, a leading "." hides it.
    const std::size_t start = clean.find_first_not_of("-. ");
    // Runs after the replacement, so "../a" has become ".._a" and ends as "_a"; a name of only
    // dots, dashes and spaces ends empty and gets the fallback.
    clean = start == std::string::npos ? std::string() : clean.substr(start);
    std::string extension;
    const std::size_t dot = clean.rfind('.');
    // The limit counts bytes including the dot. A longer tail, or one with a space, counts as part
    // of the stem and may be cut.
    if (dot != std::string::npos && dot > 0 && clean.size() - dot <= kMaxExtension &&
        clean.find(' ', dot) == std::string::npos)
        extension = clean.substr(dot);
    if (clean.size() > kMaxSafeName) {
        std::string stem = clean.substr(0, clean.size() - extension.size());
        // With ".pdf" the stem keeps at most 146 bytes, 150 in total; the stem is longer than that
        // here, so stem[cut] is in range.
        std::size_t cut = kMaxSafeName - extension.size();
        // Never end inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        clean = stem.substr(0, cut) + extension;
    }
    return clean.empty() ? std::string(kFallbackName) : clean;
}

std::string TTempFiles::DefaultBase() { return TemporaryFilesBase(); }

TTempFiles::TTempFiles(std::string base) : FBase(base.empty() ? DefaultBase() : std::move(base)) {
    RemoveStaleRuns();
}

TTempFiles::~TTempFiles() {
    // Members are destroyed after this body, so FLock is still held while the tree is removed.
    if (!FRun.empty()) RemoveTree(FRun);
}

void TTempFiles::RemoveStaleRuns() {
    if (!PrivateFolder(FBase, false)) return;
    for (const std::string& name : FolderNames(FBase)) {
        if (name.rfind(kRunPrefix, 0) != 0) continue;
        const std::string run = FBase + "/" + name;
        if (!DirectoryExists(run)) {
            RemoveFile(run);
            continue;
        }
        const std::string lock = run + "/" + kLockName;
        if (!FileExists(lock)) {
            // An unlocked folder aged exactly 60 seconds stays; at 61 it goes.
            if (AgeSeconds(run) > kUnlockedGraceSeconds) RemoveTree(run);
            continue;
        }
        // A running store holds its lock; a run that ended without cleaning up does not.
        if (!TFolderLock::HeldElsewhere(lock)) RemoveTree(run);
    }
}

bool TTempFiles::EnsureRun() {
    if (!FRun.empty()) return true;
    if (!PrivateFolder(FBase, true)) return false;
    const std::string run = FBase + "/" + kRunPrefix + RandomToken("");
    if (!MakeFolder(run)) return false;
    TFolderLock lock = TFolderLock::Create(run + "/" + kLockName);
    if (!lock) {
        RemoveTree(run);
        return false;
    }
    // Set only once the lock is held, so a non-empty FRun means a usable run, and after a failure
    // the next Create tries again.
    FRun = run;
    FLock = std::move(lock);
    return true;
}

std::optional<TTempFile> TTempFiles::Create(const std::string& name) {
    if (!EnsureRun()) return std::nullopt;
    // The number is used up even if a later step fails, so no folder name repeats within a run.
    const std::string folder = FRun + "/" + std::to_string(++FNext);
    if (!MakeFolder(folder)) return std::nullopt;
    TTempFile file;
    file.Path = folder + "/" + SafeFileName(name);
    file.File = TFile::Open(file.Path, TFile::TMode::mdCreateNew);
    if (!file.File) {
        RemoveFolder(folder);
        return std::nullopt;
    }
    return file;
}

}  // namespace lorivan::store
