/*
 * Stores blobs as sealed files and keeps track of the transfers that write them. A TBlobWriter
 * hashes the incoming plain bytes, seals them chunk by chunk into a temporary file, and on Finish
 * seals the last chunk and renames the file; ReadBlobFile opens just the chunks a range touches.
 * Writer and reader share the layout constants and ChunkAad, so both must change together.
 * TBlobTransfers owns the writers between calls: Admit comes before Start, and erasing a transfer
 * destroys its writer, which removes an unfinished file.
 */
#include "store/Blobs.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Random.h"
#include "store/Account.h"
#include "store/DataFolder.h"
#include "store/FileSystem.h"
#include "store/Sessions.h"

namespace lorivan::store {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kHeader = 16;  // "LVB1", chunk size (4), total length (8)
// Size of a full chunk on disk: 12 + kBlobChunk + 16 bytes. Chunk n starts at 16 + n *
// kSealedChunk, and only the last may be shorter. The reader computes with this constant too, so
// another chunk size would misplace the chunks of existing files.
constexpr std::size_t kSealedChunk = kNonce + kBlobChunk + kTag;

// Data authenticated with each chunk: file id, total size, position and end mark. A chunk that was
// moved or taken from another file then fails to open. Numbers are little-endian, so total 300
// gives the bytes 0x2C, 0x01 and six zeros.
std::string ChunkAad(const std::string& fileId, std::uint64_t total, std::uint64_t index, bool last) {
    std::string aad = "LVB1/" + fileId + "/";
    for (int i = 0; i < 8; ++i) aad.push_back(static_cast<char>(total >> (8 * i)));
    for (int i = 0; i < 8; ++i) aad.push_back(static_cast<char>(index >> (8 * i)));
    aad.push_back(last ? 1 : 0);
    return aad;
}

bool Crypt(bool seal, const TKey& key, const std::uint8_t* nonce, const std::string& aad,
           const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::uint8_t* tag) {
    crypto::TAead aead(key);
    const auto* a = reinterpret_cast<const std::uint8_t*>(aad.data());
    return aead.Ok() && (seal ? aead.Seal(nonce, a, aad.size(), in, size, out, tag)
                              : aead.Open(nonce, a, aad.size(), in, size, out, tag));
}

}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
    return platform::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::optional<std::string> Base64Decode(const std::string& text) { return platform::Base64Decode(text); }

std::string Sha256Hex(const std::string& data) { return platform::Sha256Hex(data); }

TBlobWriter::TBlobWriter(const TKey& key, std::string tempPath, std::string fileId, std::uint64_t totalBytes)
    : FKey(key), FTempPath(std::move(tempPath)), FFileId(std::move(fileId)), FTotal(totalBytes) {
    if (!FDigest.Ok()) return;
    TFile file = TFile::Open(FTempPath, TFile::TMode::mdCreate);
    if (!file) return;
    std::uint8_t header[kHeader] = {'L', 'V', 'B', '1'};
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(kBlobChunk >> (8 * i));
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(FTotal >> (8 * i));
    FOk = file.WriteAll(header, sizeof header);
    FOk = file.Close() && FOk;
    if (!FOk) RemoveFile(FTempPath);
}

TBlobWriter::~TBlobWriter() {
    Abandon();
    platform::SecureZero(FKey.data(), FKey.size());
}

// May run more than once: FOk marks that the temporary file is still this writer's to remove. The
// pending plain text is zeroed before clear(), which alone would leave the bytes in memory.
void TBlobWriter::Abandon() {
    if (FOk) {
        FOk = false;
        RemoveFile(FTempPath);
    }
    platform::SecureZero(FPending);
    FPending.clear();
}

TFile TBlobWriter::OpenForWrite() {
    // Never created here: a file removed meanwhile ends the transfer.
    TFile file = TFile::Open(FTempPath, TFile::TMode::mdWrite);
    if (!file) {
        // Removing the file may change errno, so the cause of the failed open is kept for the
        // callers.
        const int error = errno;
        Abandon();
        errno = error;
    }
    return file;
}

// Writes nonce, sealed bytes and tag as one block. FPending may be empty for the last chunk, so an
// empty file still gets 28 bytes behind its header. On failure the index does not advance, and
// Append or Finish abandons the file.
bool TBlobWriter::SealChunk(bool last) {
    std::vector<std::uint8_t> sealed(kNonce + FPending.size() + kTag);
    if (!platform::FillRandomBytes(sealed.data(), kNonce)) return false;
    const std::string aad = ChunkAad(FFileId, FTotal, FChunkIndex, last);
    if (!Crypt(true, FKey, sealed.data(), aad, reinterpret_cast<const std::uint8_t*>(FPending.data()),
               FPending.size(), sealed.data() + kNonce, sealed.data() + kNonce + FPending.size()))
        return false;
    TFile file = OpenForWrite();
    if (!file) return false;
    // Chunks lie at fixed places behind the header, whatever was written before.
    bool ok = file.WriteAt(sealed.data(), sealed.size(), kHeader + FChunkIndex * kSealedChunk);
    // The sync must come before Finish renames the file, so that the final name does not appear
    // with unsynced contents.
    if (ok && last) ok = file.Sync();
    ok = file.Close() && ok;
    if (!ok) return false;
    platform::SecureZero(FPending);
    FPending.clear();
    ++FChunkIndex;
    return true;
}

// Collects bytes until a chunk is full. With chunk size C and a total of 2C sent in one part, the
// first C bytes are sealed as chunk 0; the second C stay pending because FReceived already equals
// FTotal, and Finish seals them with the end mark. With a total of C + 1, a first part of C bytes
// is sealed at once.
bool TBlobWriter::Append(const std::string& bytes) {
    if (!FOk || FReceived + bytes.size() > FTotal) return false;
    FDigest.Update(bytes.data(), bytes.size());
    FReceived += bytes.size();
    std::size_t used = 0;
    while (used < bytes.size()) {
        const std::size_t take = std::min(kBlobChunk - FPending.size(), bytes.size() - used);
        FPending.append(bytes, used, take);
        used += take;
        // A full chunk that is not the file's end is sealed now; the end waits for Finish.
        if (FPending.size() == kBlobChunk && (used < bytes.size() || FReceived < FTotal)) {
            if (!SealChunk(false)) {
                const int error = errno;
                Abandon();
                errno = error;
                return false;
            }
        }
    }
    return true;
}

// Covers the plain bytes, including those still pending, so it can be asked before Finish.
// Lower-case hex matches the form IsSha256Hex demands of the caller's value.
std::string TBlobWriter::Digest() {
    const crypto::TDigest digest = FDigest.Digest();
    return platform::HexLower(digest.data(), digest.size());
}

bool TBlobWriter::Finish(const std::string& finalPath) {
    if (!FOk || FReceived != FTotal) return false;
    if (!SealChunk(true)) {
        const int error = errno;
        Abandon();
        errno = error;
        return false;
    }
    if (!MoveIntoPlace(FTempPath, finalPath)) {
        const int error = errno;
        Abandon();
        errno = error;
        return false;
    }
    FOk = false;  // the file is in place: nothing to remove any more
    const std::size_t slash = finalPath.find_last_of(kPathSeparators);
    if (slash != std::string::npos) SyncFolder(finalPath.substr(0, slash));
    return true;
}

// Returns the plain bytes of a range, cut to the file's end, or nullopt when the file, its header
// or a needed chunk fails; partly read data is dropped. In a long enough file with chunk size C,
// offset C + 10 and length C take C - 10 bytes of chunk 1 from byte 10, then 10 bytes of chunk 2
// from byte 0.
std::optional<std::string> ReadBlobFile(const TKey& key, const std::string& path, const std::string& fileId,
                                        std::uint64_t offset, std::uint64_t length) {
    TFile file = TFile::Open(path, TFile::TMode::mdRead);
    if (!file) return std::nullopt;
    std::uint8_t header[kHeader];
    std::optional<std::string> result;
    if (file.ReadAt(header, kHeader, 0) && std::memcmp(header, "LVB1", 4) == 0) {
        std::uint64_t total = 0;
        for (int i = 0; i < 8; ++i) total |= std::uint64_t(header[8 + i]) << (8 * i);
        const std::uint64_t chunks = total == 0 ? 1 : (total + kBlobChunk - 1) / kBlobChunk;
        // Clamping the offset first keeps the unsigned total - offset from wrapping around.
        if (offset > total) offset = total;
        length = std::min(length, total - offset);
        std::string out;
        bool ok = true;
        std::uint64_t index = offset / kBlobChunk;
        std::vector<std::uint8_t> sealed(kSealedChunk);
        std::vector<std::uint8_t> plain(kBlobChunk);
        // An empty file still holds one sealed (empty) chunk, checked on every read.
        bool first = true;
        while (ok && (out.size() < length || (first && total == 0))) {
            first = false;
            const std::uint64_t chunkStart = index * kBlobChunk;
            const std::size_t plainSize = static_cast<size_t>(std::min<std::uint64_t>(kBlobChunk, total - chunkStart));
            const std::size_t sealedSize = kNonce + plainSize + kTag;
            ok = index < chunks && file.ReadAt(sealed.data(), sealedSize, kHeader + index * kSealedChunk) &&
                 Crypt(false, key, sealed.data(), ChunkAad(fileId, total, index, index + 1 == chunks),
                       sealed.data() + kNonce, plainSize, plain.data(), sealed.data() + kNonce + plainSize);
            if (!ok) break;
            const std::size_t from = static_cast<size_t>(offset + out.size() - chunkStart);
            const std::size_t take = std::min<std::size_t>(plainSize - from, static_cast<size_t>(length - out.size()));
            out.append(reinterpret_cast<const char*>(plain.data()) + from, take);
            ++index;
        }
        platform::SecureZero(plain.data(), plain.size());
        if (ok) result = std::move(out);
    }
    return result;
}

// Holds the whole file in memory. A shorter file fails the size test; from a longer one just the
// first `bytes` bytes are read, and the digest has to tell the difference.
bool VerifyBlobFile(const TKey& key, const std::string& path, const std::string& fileId,
                    const std::string& sha256, std::uint64_t bytes) {
    const std::optional<std::string> all = ReadBlobFile(key, path, fileId, 0, bytes);
    return all && all->size() == bytes && Sha256Hex(*all) == sha256;
}

// Ends at most one transfer of the group: the one untouched longest, and only if idle for at least
// FIdle. False means none was idle long enough.
template <class TPredicate>
bool TBlobTransfers::EndIdle(TPredicate inGroup) {
    const auto now = std::chrono::steady_clock::now();
    auto oldest = FTransfers.end();
    for (auto it = FTransfers.begin(); it != FTransfers.end(); ++it)
        if (inGroup(it->second) && now - it->second.Touched >= FIdle &&
            (oldest == FTransfers.end() || it->second.Touched < oldest->second.Touched))
            oldest = it;
    if (oldest == FTransfers.end()) return false;
    FTransfers.erase(oldest);
    return true;
}

// Decides whether one more transfer may start, making room by ending an idle one. The document's
// own limit is checked first, so a slot freed there also counts for the overall limit.
bool TBlobTransfers::Admit(const std::string& token) {
    const auto ofDocument = [&token](const TBlobTransfer& t) { return t.Token == token; };
    std::size_t own = 0;
    for (const auto& [id, t] : FTransfers) own += ofDocument(t) ? 1 : 0;
    if (own >= kMaxTransfersPerDocument && !EndIdle(ofDocument)) return false;
    if (FTransfers.size() >= kMaxTransfers && !EndIdle([](const TBlobTransfer&) { return true; })) return false;
    return true;
}

std::string TBlobTransfers::Start(TBlobTransfer transfer) {
    std::string id = RandomToken("t.");
    transfer.Touched = std::chrono::steady_clock::now();
    FTransfers.emplace(id, std::move(transfer));
    return id;
}

// A transfer of another scope looks the same as an unknown id. Finding one restarts its idle time;
// the pointer is valid until the transfer is ended.
TBlobTransfer* TBlobTransfers::Find(const std::string& id, const std::string& scope) {
    auto it = FTransfers.find(id);
    if (it == FTransfers.end() || it->second.Scope != scope) return nullptr;
    it->second.Touched = std::chrono::steady_clock::now();
    return &it->second;
}

void TBlobTransfers::End(const std::string& id) { FTransfers.erase(id); }

void TBlobTransfers::EndDocument(const std::string& token) {
    for (auto it = FTransfers.begin(); it != FTransfers.end();)
        it = it->second.Token == token ? FTransfers.erase(it) : std::next(it);
}

void TBlobTransfers::EndScope(const std::string& scope) {
    for (auto it = FTransfers.begin(); it != FTransfers.end();)
        it = it->second.Scope == scope ? FTransfers.erase(it) : std::next(it);
}

bool TBlobTransfers::Active(const std::string& scope) const {
    for (const auto& [id, t] : FTransfers)
        if (t.Scope == scope) return true;
    return false;
}

// Adds the declared sizes, not what has arrived: open transfers of 10 and 5 bytes count 15 from
// the start.
std::uint64_t TBlobTransfers::Reserved(const std::string& scope) const {
    std::uint64_t total = 0;
    for (const auto& [id, t] : FTransfers)
        if (t.Scope == scope) total += t.Bytes;
    return total;
}

bool TBlobTransfers::Writes(const std::string& fileId) const {
    for (const auto& [id, t] : FTransfers)
        if (t.FileId == fileId) return true;
    return false;
}

namespace {

bool EndsWith(const std::string& name, std::string_view suffix) {
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names in a folder that end with `suffix`, without "." and "..".
std::vector<std::string> NamesEndingWith(const std::string& folder, std::string_view suffix) {
    std::vector<std::string> out;
    for (const std::string& name : FolderNames(folder))
        if (EndsWith(name, suffix)) out.push_back(name);
    return out;
}

}  // namespace

// Part files of live transfers are kept: "abc.part" loses its 5-character suffix and "abc" is
// looked up as a file id. Files ending in .tmp lie in `folder` itself and are removed without such
// a check.
void RemoveUnfinishedFiles(const std::string& folder, const TBlobTransfers& live) {
    const std::string blobs = folder + "/" + kBlobFolder;
    for (const std::string& name : NamesEndingWith(blobs, ".part"))
        if (!live.Writes(name.substr(0, name.size() - 5))) RemoveFile(blobs + "/" + name);
    for (const std::string& name : NamesEndingWith(folder, ".tmp")) RemoveFile(folder + "/" + name);
}

}  // namespace lorivan::store
