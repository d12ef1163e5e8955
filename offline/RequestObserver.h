// Observation of the sync engine's server requests in the browser's network layer:
// durations and outcomes ("MEASURE"), refusals whose start was not seen ("TRACE"),
// and the server's own JSON answers ("PROOF").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "offline/HubShell.h"
#include "platform/Runtime.h"

namespace lorivan::offline {

inline constexpr std::string_view kSyncEndpointPath = "/ps/ajax-email-klient-lorivan?akce=offline_";
inline constexpr std::string_view kOfflineRequestHeader = "X-Lorivan-Offline";
inline constexpr std::size_t kMaxStartedRequests = 256;
inline constexpr std::size_t kMaxProofBytes = 8388608;

// True for the steps whose requests are reported.
bool IsReportedStep(std::string_view step);
// The outcome code of a finished request.
std::string OutcomeCode(platform::TUrlRequestStatus status, int httpStatus,
                        const std::string& mimeType);
std::string MeasurePayload(const std::string& step, int httpStatus, const std::string& code,
                           std::uint64_t ms);
std::string TracePayload(const std::string& step, int httpStatus);
// The runtime's observation patterns for an account origin: every request of the origin
// is watched from the network events, none waits for the host.
std::vector<std::string> ObservedUrlPatterns(const std::string& origin);

// Watches a response body as it passes and hands the first complete JSON object it
// forms to `send`, once. Capture stops for good past kMaxProofBytes.
class TProofFilter final : public platform::IResponseFilter {
public:
    using TSend = std::function<void(const std::string& text)>;
    static std::shared_ptr<TProofFilter> Start(TSend send);
    explicit TProofFilter(TSend send) : FSend(std::move(send)) {}

    void OnData(const std::string& chunk) override;
    void OnEnd() override {}
    bool Capturing() const { return static_cast<bool>(FSend); }

private:
    std::string FDataBytes;
    TSend FSend;
};

class TRequestObserver {
public:
    explicit TRequestObserver(IHubAccess& hub);
    ~TRequestObserver();

    // The start step of the get-resource-handler event.
    void Start(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
               const platform::TResourceRequest& request);
    void CompleteRequest(const platform::BrowserPtr& browser, const platform::FramePtr& frame,
                         const platform::TResourceRequest& request,
                         const platform::TResponseInfo& response,
                         platform::TUrlRequestStatus status, std::int64_t received);
    std::shared_ptr<platform::IResponseFilter> Response(const platform::BrowserPtr& browser,
                                                        const platform::FramePtr& frame,
                                                        const platform::TResourceRequest& request,
                                                        const platform::TResponseInfo& response);
    // The captured answer of a document's request, for the store.
    void Proof(platform::BrowserId id, const std::string& token, const std::string& text);

private:
    // Lets proof filters that outlive the observer find out that it is gone.
    struct TLife {
        std::mutex Mutex;
        TRequestObserver* Observer = nullptr;
    };

    IHubAccess& FHub;
    std::shared_ptr<TLife> FLife;
};

}  // namespace lorivan::offline
