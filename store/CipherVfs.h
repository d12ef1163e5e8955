// An SQLite VFS shim that keeps every database page and WAL frame sealed with
// ChaCha20-Poly1305. Databases opened through it must use kPageSize pages with
// kReservedBytes reserved at the end of each page: that room holds the nonce and tag.
// Every page is bound to its database's random id and its place; WAL frame headers are
// masked, so no SQLite checksum of a plain page ever reaches the disk.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3_vfs;

namespace lorivan::store {

namespace crypto {
class TAead;
}

using TKey = std::array<std::uint8_t, 32>;
// A database's identity: random at creation, never given to another database.
using TDbId = std::array<std::uint8_t, 16>;

// What the shim needs to open one database: its key and its identity.
struct TDbSecret {
    TDbSecret() = default;
    // Implicit on purpose: a key alone is a secret with the all-zero id (tests, benchmarks).
    TDbSecret(const TKey& key, const TDbId& id = {}) : Key(key), Id(id) {}
    TKey Key{};
    TDbId Id{};
};

inline constexpr int kPageSize = 4096;
inline constexpr int kReservedBytes = 32;  // 12 nonce + 16 tag + 4 spare
inline constexpr const char* kCipherVfsName = "lorivan-chacha";

// Secrets of the databases that may be opened, by the absolute path of the main file.
class TKeyring {
public:
    void Set(const std::string& dbPath, const TDbSecret& secret);
    void Forget(const std::string& dbPath);
    std::optional<TDbSecret> Find(const std::string& dbPath) const;

private:
    mutable std::mutex FLock;
    std::map<std::string, TDbSecret> FSecrets;
};

// Registers the shim over the default VFS (once) and makes `keyring` the one it reads
// keys from; the keyring must outlive every connection opened through it.
void RegisterCipherVfs(TKeyring& keyring);

// Where a sealed page sits: its page number and, for a WAL frame, the frame's index and
// the first 16 bytes of its plain header (page number, commit size, salts).
struct TPagePlace {
    std::uint32_t PageNumber = 0;
    std::uint32_t Frame = 0;               // 0: a page of the main file
    const std::uint8_t* FrameHeader = nullptr;  // 16 bytes when Frame != 0
};

// Page sealing, exposed for the tests, the fuzz target and the benchmark. `page` is
// kPageSize bytes. `aead`: a cipher keyed with the secret's key to reuse, or null for a fresh one.
void SealPage(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* aead = nullptr);
bool OpenPage(const TDbSecret& secret, const TPagePlace& place, std::uint8_t* page, crypto::TAead* aead = nullptr);
// Main-file pages by number alone.
inline void SealPage(const TDbSecret& secret, std::uint32_t pageNumber, std::uint8_t* page) {
    SealPage(secret, TPagePlace{pageNumber, 0, nullptr}, page);
}
inline bool OpenPage(const TDbSecret& secret, std::uint32_t pageNumber, std::uint8_t* page) {
    return OpenPage(secret, TPagePlace{pageNumber, 0, nullptr}, page);
}

}  // namespace lorivan::store
