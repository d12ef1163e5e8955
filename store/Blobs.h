// Attachment files kept outside the databases, each sealed in chunks of 64 KiB with
// ChaCha20-Poly1305, and the transfers that write them part by part.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "store/CipherVfs.h"
#include "store/FileSystem.h"
#include "store/crypto/StoreCrypto.h"

namespace lorivan::store {

inline constexpr std::size_t kBlobChunk = 65536;
inline constexpr std::size_t kMaxBlobPart = 98304;

// Parts travel as strict, padded Base64 without line breaks.
std::string Base64Encode(const std::uint8_t* data, std::size_t size);
std::optional<std::string> Base64Decode(const std::string& text);
std::string Sha256Hex(const std::string& data);

// Writes a sealed blob file chunk by chunk; the file appears under its final name
// only through Finish. The file is open only while a chunk is written, so a transfer
// waiting for its next part holds no descriptor.
class TBlobWriter {
public:
    TBlobWriter(const TKey& key, std::string tempPath, std::string fileId, std::uint64_t totalBytes);
    ~TBlobWriter();
    TBlobWriter(const TBlobWriter&) = delete;
    TBlobWriter& operator=(const TBlobWriter&) = delete;

    bool Ok() const { return FOk; }
    bool Append(const std::string& bytes);
    std::uint64_t Received() const { return FReceived; }
    // Lower-case hex SHA-256 of everything appended.
    std::string Digest();
    // Seals the last chunk, flushes and renames into place.
    bool Finish(const std::string& finalPath);
    void Abandon();

private:
    bool SealChunk(bool last);
    // Opens the unfinished file for one write; a closed file (and the transfer abandoned) on failure.
    TFile OpenForWrite();

    TKey FKey;
    std::string FTempPath;
    std::string FFileId;
    std::uint64_t FTotal;
    std::uint64_t FReceived = 0;
    std::uint64_t FChunkIndex = 0;
    std::string FPending;
    bool FOk = false;
    crypto::TSha256Stream FDigest;
};

// Reads `length` bytes from `offset` of a sealed blob; nullopt when a chunk was altered.
std::optional<std::string> ReadBlobFile(const TKey& key, const std::string& path, const std::string& fileId,
                                        std::uint64_t offset, std::uint64_t length);
// Opens every chunk and compares the digest.
bool VerifyBlobFile(const TKey& key, const std::string& path, const std::string& fileId,
                    const std::string& sha256, std::uint64_t bytes);

struct TBlobTransfer {
    std::string Scope;
    std::string Token;
    std::string AccountId;
    std::string RefKey;
    std::string Sha256;
    std::string FileId;
    std::string Ref;  // JSON of the reference
    std::uint64_t Bytes = 0;
    std::unique_ptr<TBlobWriter> Writer;
    std::chrono::steady_clock::time_point Touched;  // the last part or start
};

// Open transfers are bounded per document and in all: each keeps up to a chunk of
// plain text in memory, and a page that begins transfers and never ends them must not
// starve the others.
inline constexpr std::size_t kMaxTransfersPerDocument = 16;
inline constexpr std::size_t kMaxTransfers = 64;

class TBlobTransfers {
public:
    // `idle`: a transfer without a part for this long gives way when the bound is reached
    // (the page that began it has given up: its own request timer is shorter).
    explicit TBlobTransfers(std::chrono::milliseconds idle = std::chrono::minutes(2)) : FIdle(idle) {}
    // True when a transfer of `token` may start now; an idle one may be ended to make room.
    bool Admit(const std::string& token);
    std::string Start(TBlobTransfer transfer);
    TBlobTransfer* Find(const std::string& id, const std::string& scope);
    void End(const std::string& id);
    void EndDocument(const std::string& token);
    void EndScope(const std::string& scope);
    bool Active(const std::string& scope) const;
    // Announced bytes of the scope's transfers not finished yet.
    std::uint64_t Reserved(const std::string& scope) const;
    // True when a live transfer writes the file `fileId`.
    bool Writes(const std::string& fileId) const;

private:
    // Ends the least recently used idle transfer among those `inGroup` selects.
    template <class TPredicate>
    bool EndIdle(TPredicate inGroup);

    std::chrono::milliseconds FIdle;
    std::map<std::string, TBlobTransfer> FTransfers;
};

// Removes what a killed store left of unfinished transfers in a data folder: "*.part"
// files in the blob folder that no live transfer writes, and "*.tmp" files of the folder's
// own durable writes.
void RemoveUnfinishedFiles(const std::string& folder, const TBlobTransfers& live);

}  // namespace lorivan::store
