/*
 * Keeps, in memory, which page documents may use an account and which one holds its sync lease. A
 * handle is stamped with the account's generation when opened, and Valid compares that stamp with
 * the current one. A lease goes from Acquire through Renew to Release, or lapses by time. The maps
 * have no lock here, so callers must not overlap their calls.
 */
#include "store/Sessions.h"

#include <chrono>
#include <stdexcept>

#include "platform/Crypto.h"
#include "platform/Random.h"

namespace lorivan::store {

// Sixteen random bytes become 32 hex digits after the prefix. A failed random source throws, so no
// guessable token is handed out.
std::string RandomToken(const char* prefix) {
    unsigned char bytes[16];
    if (!platform::FillRandomBytes(bytes, sizeof bytes)) throw std::runtime_error("random");
    return std::string(prefix) + platform::HexLower(bytes, sizeof bytes);
}

// A steady clock, so changing the system time neither ends nor prolongs a lease. Values compare
// only within one run.
std::uint64_t MonotonicMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string TSessions::OpenHandle(const std::string& scope, const std::string& token) {
    std::string handle = RandomToken("p.");
    FHandles[handle] = THandle{scope, token, Generation(scope)};
    return handle;
}

bool TSessions::Valid(const std::string& handle, const std::string& scope, const std::string& token) const {
    auto it = FHandles.find(handle);
    return it != FHandles.end() && it->second.Scope == scope && it->second.Token == token &&
           it->second.Generation == Generation(scope);
}

bool TSessions::DocumentOpen(const std::string& scope, const std::string& token) const {
    const std::uint64_t generation = Generation(scope);
    for (const auto& [handle, h] : FHandles)
        if (h.Scope == scope && h.Token == token && h.Generation == generation) return true;
    return false;
}

// An account never invalidated reads as 0 without gaining an entry; its first Invalidate makes it
// 1.
std::uint64_t TSessions::Generation(const std::string& scope) const {
    auto it = FGenerations.find(scope);
    return it == FGenerations.end() ? 0 : it->second;
}

// Raising the generation makes earlier stamps stale, and the erasing then frees their entries.
void TSessions::Invalidate(const std::string& scope) {
    ++FGenerations[scope];
    for (auto it = FHandles.begin(); it != FHandles.end();)
        it = it->second.Scope == scope ? FHandles.erase(it) : std::next(it);
    FLeases.erase(scope);
}

// Matches by document across all accounts. Generations stay as they are, so other documents keep
// their handles.
void TSessions::CloseDocument(const std::string& token) {
    for (auto it = FHandles.begin(); it != FHandles.end();)
        it = it->second.Token == token ? FHandles.erase(it) : std::next(it);
    for (auto it = FLeases.begin(); it != FLeases.end();)
        it = it->second.Token == token ? FLeases.erase(it) : std::next(it);
}

std::optional<std::string> TSessions::Acquire(const std::string& scope, const std::string& token,
                                              const std::string& handle) {
    const std::uint64_t now = MonotonicMs();
    auto it = FLeases.find(scope);
    // With a lease of 30000 ms taken at 1000, another document is refused at 30999 and admitted at
    // 31000. The same document may acquire again at any time, but gets a new lease id and the old
    // one stops passing Holds.
    if (it != FLeases.end() && it->second.ExpiresMs > now && it->second.Token != token) return std::nullopt;
    TLease lease{RandomToken("l."), token, handle, now + FLeaseMs};
    FLeases[scope] = lease;
    return lease.Lease;
}

bool TSessions::Holds(const std::string& scope, const std::string& lease, const std::string& token) const {
    auto it = FLeases.find(scope);
    return it != FLeases.end() && it->second.Lease == lease && it->second.Token == token &&
           it->second.ExpiresMs > MonotonicMs();
}

bool TSessions::Renew(const std::string& scope, const std::string& lease, const std::string& token) {
    // An expired lease can't be revived, even if nobody took it since; the page must call Acquire
    // again.
    if (!Holds(scope, lease, token)) return false;
    FLeases[scope].ExpiresMs = MonotonicMs() + FLeaseMs;
    return true;
}

void TSessions::Release(const std::string& scope, const std::string& lease, const std::string& token) {
    auto it = FLeases.find(scope);
    // Both id and document must match, so a late call from a former holder can't drop its
    // successor's lease.
    if (it != FLeases.end() && it->second.Lease == lease && it->second.Token == token) FLeases.erase(it);
}

bool TSessions::LeaseActive(const std::string& scope) const {
    auto it = FLeases.find(scope);
    return it != FLeases.end() && it->second.ExpiresMs > MonotonicMs();
}

}  // namespace lorivan::store
