/*
 * Applies the faults waiting for one target to a plain HTTP reply. Kinds that only alter the
 * normal reply are noted in effects for the handler to carry out, while a drop, a redirect or an
 * error status fills res here and ends the loop. After a true result the caller must leave res
 * alone.
 */
#include "tools/webmail/PlainFaults.h"

#include <chrono>
#include <set>
#include <thread>

#include "tools/webmail/Replies.h"

namespace lorivan::webmail {

// A kind without a line of its own gives 500; "status" brings its own number.
int PlainFaultStatus(const TFault& fault) {
    if (fault.Kind == "unavailable") return 503;
    if (fault.Kind == "rate_limited") return 429;
    if (fault.Kind == "unauthorized") return 401;
    if (fault.Kind == "not_found") return 404;
    if (fault.Kind == "status") return fault.Status;
    return 500;
}

bool ApplyPlainFaults(const std::string& target, bool binaryReply, const std::string& contentType,
                      const std::string& defaultLocation, httplib::Response& res, TFaults& faults,
                      TPlainFaultEffects& effects) {
    std::set<std::string> taken;
    while (std::optional<TFault> fault = faults.Take(target, "", binaryReply, taken)) {
        // Handing the kinds already seen back to Take keeps a fault that stays in force from being
        // taken again and again in this loop.
        taken.insert(fault->Kind);
        const std::string& kind = fault->Kind;
        if (kind == "inline_disposition") {
            effects.InlineDisposition = true;
        } else if (kind == "extra_byte") {
            effects.ExtraByte = true;
        } else if (kind == "wrong_digest") {
            effects.WrongDigest = true;
        } else if (kind == "stall") {
            effects.StallMs = fault->DelayMs;
        } else if (kind == "short_body") {
            effects.ShortBody = true;
        } else if (kind == "long_body") {
            effects.LongBody = true;
        } else if (kind == "slow") {
            // Sleeps in the calling thread and then goes on, so a delay can be followed by a
            // redirect or an error.
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->DelayMs));
        } else if (kind == "wrong_op_id") {
            // Only operation results have an op_id; nothing to change here.
        } else if (kind == "drop") {
            DroppedReply(res, contentType);
            return true;
        } else if (kind == "redirect") {
            res.status = 302;
            res.set_header("Location", fault->Location.empty() ? defaultLocation : fault->Location);
            res.set_header("Cache-Control", "no-store");
            return true;
        } else {
            // Any kind not named above replaces the reply. With "rate_limited" and a RetryAfter of
            // "5", the client gets 429, that header and a page showing 429.
            const int status = PlainFaultStatus(*fault);
            if (!fault->RetryAfter.empty()) res.set_header("Retry-After", fault->RetryAfter);
            HtmlReply(res, status,
                      "<!doctype html><html lang=\"cs\"><head><meta charset=\"utf-8\"><title>Chyba</title></head>"
                      "<body><h1>Služba není dostupná</h1><p>Kód " + std::to_string(status) + "</p></body></html>");
            return true;
        }
    }
    return false;
}

}  // namespace lorivan::webmail
