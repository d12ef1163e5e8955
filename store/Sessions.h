// Who may use an account right now: profile handles bound to one page document
// and one generation of the account, and the single sync lease of each account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lorivan::store {

std::string RandomToken(const char* prefix);
std::uint64_t MonotonicMs();

struct THandle {
    std::string Scope;
    std::string Token;  // the page document that opened it
    std::uint64_t Generation = 0;
};

struct TLease {
    std::string Lease;
    std::string Token;
    std::string Handle;
    std::uint64_t ExpiresMs = 0;
};

class TSessions {
public:
    explicit TSessions(std::uint64_t leaseMs) : FLeaseMs(leaseMs) {}

    std::string OpenHandle(const std::string& scope, const std::string& token);
    // True when the handle belongs to this scope, this document and the current generation.
    bool Valid(const std::string& handle, const std::string& scope, const std::string& token) const;
    // Ends every handle and the lease of the account: a lock, a removal or a revocation.
    void Invalidate(const std::string& scope);
    // Ends what a page document held.
    void CloseDocument(const std::string& token);
    // True while the document holds a current handle of the scope (its window is open).
    bool DocumentOpen(const std::string& scope, const std::string& token) const;
    std::uint64_t Generation(const std::string& scope) const;

    // A new lease, or nullopt while another live holder has it.
    std::optional<std::string> Acquire(const std::string& scope, const std::string& token,
                                       const std::string& handle);
    bool Renew(const std::string& scope, const std::string& lease, const std::string& token);
    bool Holds(const std::string& scope, const std::string& lease, const std::string& token) const;
    void Release(const std::string& scope, const std::string& lease, const std::string& token);
    // A live lease held by any page of the account.
    bool LeaseActive(const std::string& scope) const;

private:
    std::uint64_t FLeaseMs;
    std::map<std::string, THandle> FHandles;
    std::map<std::string, std::uint64_t> FGenerations;
    std::map<std::string, TLease> FLeases;
};

}  // namespace lorivan::store
