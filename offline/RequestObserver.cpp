/*
 * Follows a page's sync requests and tells the store about them. Start notes a request's tick in
 * its document, Response looks at the answer's headers and expects that note to be still there,
 * and CompleteRequest removes the note and turns it into a duration. A JSON answer picked by
 * Response passes through a TProofFilter, which calls back into Proof. The notes belong to the
 * hub's document, so these steps hold the hub lock and look the document up afresh. A filter's
 * callback takes the life mutex first and the hub lock second, so the observer must not be
 * destroyed under the hub lock.
 */
#include "offline/RequestObserver.h"

#include <array>
#include <nlohmann/json.hpp>

#include "offline/OfflineHub.h"
#include "offline/PageRules.h"
#include "offline/StoreContract.h"

namespace lorivan::offline {

namespace {

// Compared with the whole rest of the address after the endpoint path, so a step followed by
// further parameters is not reported.
constexpr std::array<std::string_view, 7> kReportedSteps = {
    "session", "info", "sync", "content", "status", "apply", "upload"};

bool IsOfflinePost(const platform::FramePtr& frame, const platform::TResourceRequest& request) {
    return frame && frame->IsMain() && request.Method == "POST" &&
           platform::HeaderValue(request.Headers, std::string(kOfflineRequestHeader)) == "1";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string DecodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes; a continuation
        // byte such as 0x80 matches no case and gives 0.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        // Correct continuation bits are not enough: this also refuses overlong forms (0xC0 0x80),
        // surrogates (0xED 0xA0) and values above U+10FFFF (0xF4 0x90).
        if (valid && length > 1) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            if (length == 2) valid = c >= 0xC2;
            if (length == 3)
                valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            if (length == 4) valid = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

bool IsReportedStep(std::string_view step) {
    for (auto known : kReportedSteps)
        if (step == known) return true;
    return false;
}

// The first match wins, from transport to content: a failed transfer is "network" whatever its
// status, 302 gives "unexpected_response", and 200 with "text/html" gives "html_response".
std::string OutcomeCode(platform::TUrlRequestStatus status, int httpStatus,
                        const std::string& mimeType) {
    if (status != platform::TUrlRequestStatus::usSuccess) return "network";
    if (httpStatus >= 400) return "http_error";
    if (httpStatus >= 300 || httpStatus == 0) return "unexpected_response";
    if (mimeType == "text/html") return "html_response";
    return "success";
}

// Texts go through dump() for quoting, numbers are written as they are:
// {"step":"sync","http":200,"code":"success","ms":35}.
std::string MeasurePayload(const std::string& step, int httpStatus, const std::string& code,
                           std::uint64_t ms) {
    return "{\"step\":" + nlohmann::json(step).dump() + ",\"http\":" + std::to_string(httpStatus) +
           ",\"code\":" + nlohmann::json(code).dump() + ",\"ms\":" + std::to_string(ms) + "}";
}

std::string TracePayload(const std::string& step, int httpStatus) {
    return "{\"code\":\"http_error\",\"step\":" + nlohmann::json(step).dump() +
           ",\"http\":" + std::to_string(httpStatus) + "}";
}

std::vector<std::string> ObservedUrlPatterns(const std::string& origin) {
    if (origin.empty()) return {};
    return {origin + "/*"};
}

std::shared_ptr<TProofFilter> TProofFilter::Start(TSend send) {
    return std::make_shared<TProofFilter>(std::move(send));
}

void TProofFilter::OnData(const std::string& chunk) {
    if (!FSend || chunk.empty()) return;
    if (FDataBytes.size() + chunk.size() > kMaxProofBytes) {
        // Too large to be an answer worth keeping: stop capturing for good.
        FSend = nullptr;
        // Swapping with an empty string gives the buffer's memory back, which clear() need not do.
        std::string().swap(FDataBytes);
        return;
    }
    FDataBytes += chunk;
    // Each attempt parses everything gathered so far, so it is made only when the chunk ends as a
    // finished object could; {"a":{} still fails and waits for more.
    const char last = chunk.back();
    if (last != '}' && last != ' ' && last != '\t' && last != '\r' && last != '\n') return;
    std::string text = DecodeUtf8(FDataBytes);
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    // Moved out before the call, so capture has already ended while the callback runs; a
    // moved-from function has an unspecified state, hence the explicit null.
    TSend send = std::move(FSend);
    FSend = nullptr;
    std::string().swap(FDataBytes);
    send(text);
}

TRequestObserver::TRequestObserver(IHubAccess& hub)
    : FHub(hub), FLife(std::make_shared<TLife>()) {
    FLife->Observer = this;
}

TRequestObserver::~TRequestObserver() {
    // Waits for a callback already inside the observer; later ones find null.
    std::lock_guard guard(FLife->Mutex);
    FLife->Observer = nullptr;
}

void TRequestObserver::Start(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                             const platform::TResourceRequest& request) {
    if (!browser || !IsOfflinePost(frame, request)) return;
    std::lock_guard guard(FHub.HubLock());
    const std::string origin = FHub.Origin();
    if (origin.empty() || !StartsWith(request.Url, origin + std::string(kSyncEndpointPath))) return;
    TOfflineDocument* doc = FHub.Document(browser->Identifier());
    if (!doc || doc->Kind != kKindWeb || doc->FrameId != frame->Identifier()) return;
    // At 256 open notes the map is emptied before the new one goes in; the dropped requests then
    // produce no measurement.
    if (doc->Started.size() > kMaxStartedRequests - 1) doc->Started.clear();
    doc->Started[request.Identifier] = FHub.TickCount();
}

void TRequestObserver::CompleteRequest(const platform::BrowserPtr& browser,
                                       const platform::FramePtr& frame,
                                       const platform::TResourceRequest& request,
                                       const platform::TResponseInfo& response,
                                       platform::TUrlRequestStatus status, std::int64_t) {
    if (!browser || !frame || !frame->IsMain() || request.Method != "POST") return;
    std::lock_guard guard(FHub.HubLock());
    TOfflineDocument* doc = FHub.Document(browser->Identifier());
    if (!doc || doc->Kind != kKindWeb || doc->FrameId != frame->Identifier()) return;
    auto started = doc->Started.find(request.Identifier);
    if (started == doc->Started.end()) return;
    const std::uint64_t startTick = started->second;
    // Removed before the step is checked, so a finished request leaves no note even when nothing
    // is reported.
    doc->Started.erase(started);

    const std::string prefix = FHub.Origin() + std::string(kSyncEndpointPath);
    if (!StartsWith(request.Url, prefix)) return;
    const std::string step = request.Url.substr(prefix.size());
    if (!IsReportedStep(step)) return;
    const std::string code = OutcomeCode(status, response.Status, response.MimeType);
    const std::uint64_t now = FHub.TickCount();
    // Subtracts only when the clock moved forward; equal ticks, such as 5000 and 5000, are
    // reported as 1 instead of 0.
    std::uint64_t ms = now > startTick ? now - startTick : 0;
    if (ms == 0) ms = 1;
    FHub.SendToStore(FHub.BuildPacket(std::string(kCmdMeasure), doc->Token, "0",
                                      std::string(kKindWeb),
                                      MeasurePayload(step, response.Status, code, ms)),
                     nullptr);
}

std::shared_ptr<platform::IResponseFilter> TRequestObserver::Response(
    const platform::BrowserPtr& browser, const platform::FramePtr& frame,
    const platform::TResourceRequest& request, const platform::TResponseInfo& response) {
    if (!browser || !IsOfflinePost(frame, request)) return nullptr;
    std::lock_guard guard(FHub.HubLock());
    const std::string origin = FHub.Origin();
    if (origin.empty()) return nullptr;
    const platform::BrowserId id = browser->Identifier();
    TOfflineDocument* doc = FHub.Document(id);
    if (!doc || doc->FrameId != frame->Identifier()) return nullptr;
    const std::string token = doc->Token;

    const std::string prefix = origin + std::string(kSyncEndpointPath);
    if (platform::HeaderValue(request.Headers, "Origin") != origin ||
        !StartsWith(request.Url, prefix))
        return nullptr;
    const std::string step = request.Url.substr(prefix.size());
    // Sent only where no start was noted; with a note, CompleteRequest reports the same failure as
    // a measurement, and the store would hear of it twice.
    if (doc->Kind == kKindWeb && response.Status >= 400 && response.Status <= 599 &&
        !doc->Started.contains(request.Identifier) && IsReportedStep(step))
        FHub.SendToStore(FHub.BuildPacket(std::string(kCmdTrace), token, "0", doc->Kind,
                                          TracePayload(step, response.Status)),
                         nullptr);

    if (response.MimeType != "application/json") return nullptr;
    if (response.Status != 403 && !(response.Status == 200 && step == "info")) return nullptr;
    // The filter can outlive both document and observer, so it keeps copies and the shared life
    // record instead of pointers to them.
    return TProofFilter::Start([life = FLife, id, token](const std::string& text) {
        std::lock_guard lifeGuard(life->Mutex);
        if (life->Observer) life->Observer->Proof(id, token, text);
    });
}

void TRequestObserver::Proof(platform::BrowserId id, const std::string& token,
                             const std::string& text) {
    std::lock_guard guard(FHub.HubLock());
    TOfflineDocument* doc = FHub.Document(id);
    // The browser may hold another document by the time the body is complete; a different token
    // drops the answer.
    if (!doc || doc->Token != token) return;
    // The reply handler captures the hub, not the observer, so it does not depend on the observer
    // still existing.
    IHubAccess* hub = &FHub;
    FHub.SendToStore(FHub.BuildPacket(std::string(kCmdProof), token, "0", doc->Kind, text),
                     [hub, id](const std::string& reply) {
                         if (reply.rfind(kLockReply, 0) == 0) hub->PostAction(id, "lock");
                     });
}

}  // namespace lorivan::offline
