// Web login sessions: the cookie token, the user and the CSRF token of the sync endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/webmail/Corpus.h"

namespace lorivan::webmail {

inline constexpr const char* kSessionCookie = "PSSESSID";

struct TSession {
    std::string Token;
    std::string Csrf;
    const TUser* User = nullptr;
    std::int64_t LastSeen = 0;
};

class TSessions {
public:
    explicit TSessions(std::int64_t idleSeconds) : FIdle(idleSeconds) {}

    TSession Create(const TUser& user);
    // The live session of a cookie token; touching it keeps it alive.
    std::optional<TSession> Find(const std::string& token);
    void Remove(const std::string& token);
    void ExpireAll();
    std::size_t Count();
    std::int64_t IdleSeconds() const { return FIdle; }

private:
    const std::int64_t FIdle;
    std::mutex FLock;
    std::map<std::string, TSession> FSessions;
};

// The value of one cookie from a Cookie header, or empty.
std::string CookieValue(const std::string& header, const std::string& name);

}  // namespace lorivan::webmail
