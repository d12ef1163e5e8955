/*
 * Keeps an ordered list of faults that tests plant and requests use up. Add checks and appends an
 * entry, and Take hands the first matching one to a request and counts it down. Separately, a
 * request can wait in HoldUntilReleased until ReleaseHeld frees it. One mutex guards both the list
 * and the release counter.
 */
#include "tools/webmail/Faults.h"

#include <algorithm>
#include <chrono>

namespace lorivan::webmail {

using nlohmann::json;

namespace {
// Add refuses any kind not listed here, so a new kind has to be entered here as well as in the
// functions below that group kinds.
const char* const kKinds[] = {"unavailable",  "rate_limited",   "unauthorized", "server_error", "status",
                              "csrf",         "session_expired", "html_login",  "cursor_expired", "mail_revoked",
                              "account_revoked", "redirect",    "slow",         "drop",         "extra_byte",
                              "wrong_digest", "not_found", "wrong_op_id", "inline_disposition",
                              // Attachment downloads only: held halfway, cut short, longer than said.
                              "stall",        "short_body",     "long_body"};
}

bool IsBinaryOnlyFault(const std::string& kind) { return kind == "extra_byte" || kind == "wrong_digest"; }

bool IsReplyModifier(const std::string& kind) {
    return kind == "slow" || kind == "wrong_op_id" || kind == "inline_disposition" || kind == "stall" ||
           kind == "short_body" || kind == "long_body" || IsBinaryOnlyFault(kind);
}

// Returns an empty string on success, otherwise the reason. All checks come before the lock, so a
// refused entry leaves the list unchanged.
std::string TFaults::Add(const json& entry) {
    if (!entry.is_object()) return "fault must be an object";
    TFault fault;
    try {
        fault.Kind = entry.at("kind").get<std::string>();
        fault.Target = entry.value("target", "*");
        fault.Count = entry.value("count", 1);
        fault.Status = entry.value("status", 0);
        fault.Code = entry.value("code", "");
        // Accepts text or a number and stores text, so a test can also send a value that is not a
        // number.
        fault.RetryAfter = entry.contains("retry_after") ? (entry["retry_after"].is_string()
                                                                ? entry["retry_after"].get<std::string>()
                                                                : std::to_string(entry["retry_after"].get<long long>()))
                                                        : std::string();
        fault.Location = entry.value("location", "");
        fault.UserId = entry.value("user_id", "");
        fault.Account = entry.value("account", "");
        fault.DelayMs = std::clamp(entry.value("delay_ms", 1500), 0, 120000);
    } catch (const json::exception& e) {
        return e.what();
    }
    if (std::find(std::begin(kKinds), std::end(kKinds), fault.Kind) == std::end(kKinds)) return "unknown kind";
    if (fault.Kind == "status" && (fault.Status < 200 || fault.Status > 599)) return "status out of range";
    // -1 means without limit. Zero is refused because Take would treat it the same way and never
    // remove the fault.
    if (fault.Count == 0 || fault.Count < -1) return "count must be positive or -1";
    std::lock_guard<std::mutex> guard(FLock);
    FFaults.push_back(fault);
    return {};
}

// Returns true only when released, false on timeout or when the gone callback reports true. It
// compares the counter with its value at entry, so an earlier release does not count and one
// release frees all current waiters.
bool TFaults::HoldUntilReleased(int ms, const std::function<bool()>& gone) {
    std::unique_lock<std::mutex> lock(FLock);
    const long long seen = FReleases;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (FReleases == seen && std::chrono::steady_clock::now() < until) {
        FReleased.wait_for(lock, std::chrono::milliseconds(50));
        // The callback runs unlocked so that it cannot block other requests or the release itself.
        // The loop condition rechecks the counter after relocking.
        lock.unlock();
        const bool left = gone && gone();
        lock.lock();
        if (left) return false;
    }
    return FReleases != seen;
}

void TFaults::ReleaseHeld() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        // Changed under the lock so that a waiter cannot miss it between its check and its wait.
        ++FReleases;
    }
    FReleased.notify_all();
}

// Drops planted faults only; requests already held go on waiting for ReleaseHeld or their timeout.
void TFaults::Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FFaults.clear();
}

json TFaults::List() {
    std::lock_guard<std::mutex> guard(FLock);
    json list = json::array();
    for (const TFault& f : FFaults)
        list.push_back({{"kind", f.Kind}, {"target", f.Target}, {"count", f.Count}, {"account", f.Account}});
    return list;
}

// Insertion order decides between several matches. An empty account in the fault matches any
// account, and faults passed over keep their count.
std::optional<TFault> TFaults::Take(const std::string& target, const std::string& account, bool binaryReply,
                                    const std::set<std::string>& skipKinds) {
    std::lock_guard<std::mutex> guard(FLock);
    for (auto it = FFaults.begin(); it != FFaults.end(); ++it) {
        if (it->Target != "*" && it->Target != target) continue;
        if (!it->Account.empty() && it->Account != account) continue;
        if (IsBinaryOnlyFault(it->Kind) && !binaryReply) continue;
        if (skipKinds.count(it->Kind)) continue;
        // Copied first because the next line may erase the entry.
        TFault fault = *it;
        // A count of 2 drops to 1 and stays, then reaches 0 and is removed; -1 skips the
        // countdown.
        if (it->Count > 0 && --it->Count == 0) FFaults.erase(it);
        return fault;
    }
    return std::nullopt;
}

}  // namespace lorivan::webmail
