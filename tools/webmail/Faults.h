// Faults injected by tests through the control endpoint. Each fault names a target
// (a sync step such as "session", "body", "attachment", "drafts", an action name, or
// "page", "login", "attachment_download", "bundle", "release", "installer", or "*") and
// fires a number of times.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorivan::webmail {

struct TFault {
    std::string Kind;
    std::string Target = "*";
    int Count = 1;            // -1: until cleared
    int Status = 0;           // for "status"
    std::string Code;         // for "status"
    std::string RetryAfter;   // for "unavailable", "rate_limited", "status"
    std::string Location;     // for "redirect"
    std::string UserId;       // for "mail_revoked": the identity the refusal names
    std::string Account;      // only requests of this account (empty: any)
    int DelayMs = 1500;       // for "slow" and "stall" (at most 120,000)
};

class TFaults {
public:
    // Validates and adds; returns an error text for a malformed fault.
    std::string Add(const nlohmann::json& entry);
    void Clear();
    nlohmann::json List();
    // Takes the first fault that applies; binary-only kinds apply to file replies only.
    std::optional<TFault> Take(const std::string& target, const std::string& account, bool binaryReply,
                               const std::set<std::string>& skipKinds = {});
    // A "stall" holds its reply until the test lets every held reply go on, its own time
    // passes, or `gone` says the client left (checked every 50 ms). True when released.
    bool HoldUntilReleased(int ms, const std::function<bool()>& gone);
    void ReleaseHeld();

private:
    std::mutex FLock;
    std::vector<TFault> FFaults;
    std::condition_variable FReleased;
    long long FReleases = 0;
};

bool IsBinaryOnlyFault(const std::string& kind);
// Kinds that change the normal reply instead of replacing it.
bool IsReplyModifier(const std::string& kind);

}  // namespace lorivan::webmail
