// An SQLite VFS shim that keeps every database page and WAL frame sealed with
// ChaCha20-Poly1305. Databases opened through it must use kPageSize pages with
// kReservedBytes reserved at the end of each page: that room holds the nonce and tag.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3_vfs;
struct evp_cipher_ctx_st;

namespace lorivan::store {

using TKey = std::array<std::uint8_t, 32>;

inline constexpr int kPageSize = 4096;
inline constexpr int kReservedBytes = 32;  // 12 nonce + 16 tag + 4 spare
inline constexpr const char* kCipherVfsName = "lorivan-chacha";

// Keys of the databases that may be opened, by the absolute path of the main file.
class TKeyring {
public:
    void Set(const std::string& dbPath, const TKey& key);
    void Forget(const std::string& dbPath);
    std::optional<TKey> Find(const std::string& dbPath) const;

private:
    mutable std::mutex FLock;
    std::map<std::string, TKey> FKeys;
};

// Registers the shim over the default VFS (once) and makes `keyring` the one it reads
// keys from; the keyring must outlive every connection opened through it.
void RegisterCipherVfs(TKeyring& keyring);

// Page sealing, exposed for the tests and the benchmark. `page` is kPageSize bytes.
// `ctx`: a ChaCha20-Poly1305 context to reuse (one per open file), or null for a fresh one.
void SealPage(const TKey& key, std::uint32_t pageNumber, std::uint8_t* page, evp_cipher_ctx_st* ctx = nullptr);
bool OpenPage(const TKey& key, std::uint32_t pageNumber, std::uint8_t* page, evp_cipher_ctx_st* ctx = nullptr);

}  // namespace lorivan::store
