/*
 * Keeps login sessions in a map by token, and extracts cookie values from a header. One lock
 * guards the map and callers receive copies, so no reference into it escapes. Find renews a
 * session and drops it if its idle time has passed; Create clears idle ones in bulk only when the
 * map has grown large.
 */
#include "tools/webmail/Sessions.h"

#include "tools/webmail/Digest.h"

namespace lorivan::webmail {

TSession TSessions::Create(const TUser& user) {
    std::lock_guard<std::mutex> guard(FLock);
    const std::int64_t now = NowSeconds();
    // Bounded: drop sessions that went idle before adding a new one.
    if (FSessions.size() > 10000) {
        for (auto it = FSessions.begin(); it != FSessions.end();)
            it = it->second.LastSeen + FIdle < now ? FSessions.erase(it) : std::next(it);
        // If none was idle, the smallest token goes; tokens are random, so this is an arbitrary
        // session, not the oldest.
        if (FSessions.size() > 10000) FSessions.erase(FSessions.begin());
    }
    // Only the address of `user` is kept, so the user must outlive the session.
    TSession session{RandomToken(32), RandomToken(32), &user, now};
    FSessions[session.Token] = session;
    return session;
}

std::optional<TSession> TSessions::Find(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FSessions.find(token);
    if (it == FSessions.end()) return std::nullopt;
    const std::int64_t now = NowSeconds();
    // With FIdle 60 and LastSeen 100 the session is still live at 160 and gone at 161.
    if (it->second.LastSeen + FIdle < now) {
        FSessions.erase(it);
        return std::nullopt;
    }
    it->second.LastSeen = now;
    return it->second;
}

void TSessions::Remove(const std::string& token) {
    std::lock_guard<std::mutex> guard(FLock);
    FSessions.erase(token);
}

void TSessions::ExpireAll() {
    std::lock_guard<std::mutex> guard(FLock);
    FSessions.clear();
}

std::size_t TSessions::Count() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSessions.size();
}

std::string CookieValue(const std::string& header, const std::string& name) {
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(start, end - start);
        std::size_t first = pair.find_first_not_of(' ');
        if (first != std::string::npos) pair = pair.substr(first);
        std::size_t eq = pair.find('=');
        // The whole name must match and the first match wins. Only the first "=" separates, so
        // "a=1; b=x=y" gives "x=y" for b.
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        start = end + 1;
    }
    return {};
}

}  // namespace lorivan::webmail
