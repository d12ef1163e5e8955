/*
 * Holds the settings and request counters that request handlers share, each object behind its own
 * lock. Getters return copies, so a caller keeps a consistent value after the lock is released,
 * even if a setter runs meanwhile. Reading a release, changing it and storing it again takes two
 * separate locks.
 */
#include "tools/webmail/Context.h"

namespace lorivan::webmail {

std::string TSite::LoginVariant() {
    std::lock_guard<std::mutex> guard(FLock);
    return FLoginVariant;
}
void TSite::SetLoginVariant(const std::string& variant) {
    std::lock_guard<std::mutex> guard(FLock);
    FLoginVariant = variant;
}
std::string TSite::LoginRedirect() {
    std::lock_guard<std::mutex> guard(FLock);
    return FLoginRedirect;
}
void TSite::SetLoginRedirect(const std::string& mode) {
    std::lock_guard<std::mutex> guard(FLock);
    FLoginRedirect = mode;
}
std::string TSite::BundlesFolder() {
    std::lock_guard<std::mutex> guard(FLock);
    return FBundles;
}
void TSite::SetBundlesFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(FLock);
    FBundles = folder;
}
TRelease TSite::Release() {
    std::lock_guard<std::mutex> guard(FLock);
    return FRelease;
}
void TSite::SetRelease(const TRelease& release) {
    std::lock_guard<std::mutex> guard(FLock);
    FRelease = release;
}

void TRequestLog::Count(const std::string& step) {
    std::lock_guard<std::mutex> guard(FLock);
    // The first use of a step creates its counter, so steps need no registration.
    ++FCounts[step];
}

nlohmann::json TRequestLog::Snapshot() {
    std::lock_guard<std::mutex> guard(FLock);
    // The conversion to JSON happens while the guard is still held, so no count changes halfway
    // through.
    return FCounts;
}

}  // namespace lorivan::webmail
