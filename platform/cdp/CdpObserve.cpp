// Requests the client watches but never answers, taken from the browser's passive
// network events: nothing pauses, so the page's data never waits for the host. The
// client sees the same three events as on the interception path; a response filter
// reads the body once the load has finished.
#include <cstdio>
#include <string_view>

#include "platform/Base64.h"
#include "platform/cdp/CdpCore.h"

namespace lorivan::platform::cdp {

namespace {

constexpr TBase64Rules kBodyBase64{.SkipLineBreaks = true, .PaddingOptional = true};
constexpr size_t kMaxCountedUrls = 4096;
constexpr size_t kMaxEarlyOrigins = 256;

// The protocol's URL patterns: '*' any run of characters, '?' one, '\' escapes.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starT = t;
            continue;
        }
        if (p < pattern.size()) {
            char want = pattern[p];
            bool escaped = want == '\\' && p + 1 < pattern.size();
            if (escaped) want = pattern[p + 1];
            if ((!escaped && want == '?') || want == text[t]) {
                p += escaped ? 2 : 1;
                ++t;
                continue;
            }
        }
        if (starP == std::string_view::npos) return false;
        p = starP;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& url) {
    for (const auto& pattern : patterns)
        if (WildcardMatch(pattern, url)) return true;
    return false;
}

THeaders HeadersOf(const json& object) {
    THeaders headers;
    if (!object.is_object()) return headers;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().is_string()) headers.emplace_back(it.key(), it.value().get<std::string>());
    return headers;
}

}  // namespace

void TCdpCore::SetObservedUrlPatterns(std::vector<std::string> patterns) {
    std::lock_guard lock(FLock);
    FObserved = std::move(patterns);
}

void TCdpCore::CountPause(const std::string& url) {
    std::lock_guard lock(FLock);
    if (FPauses.size() >= kMaxCountedUrls && !FPauses.count(url)) FPauses.clear();
    FPauses[url]++;
}

int TCdpCore::PauseCount(const std::string& urlPrefix) {
    std::lock_guard lock(FLock);
    int count = 0;
    for (auto it = FPauses.lower_bound(urlPrefix); it != FPauses.end() && it->first.rfind(urlPrefix, 0) == 0; ++it)
        count += it->second;
    return count;
}

// Connection thread, from Network.requestWillBeSent: a request of an observed URL
// becomes a tracked request without a pause. A redirect to an intercepted URL hands the
// request to the interception path, which describes it afresh.
void TCdpCore::ObserveSent(const TargetPtr& target, const std::string& sessionId, const json& params) {
    const std::string networkId = StringField(params, "requestId");
    const json& info = params.at("request");
    TResourceRequest request;
    request.Url = StringField(info, "url") + StringField(info, "urlFragment");
    request.Method = StringField(info, "method");
    request.Headers = HeadersOf(info.value("headers", json::object()));
    request.ResourceType = StringField(params, "type");
    const std::string frameId = StringField(params, "frameId");
    {
        std::lock_guard lock(FLock);
        auto existing = target->Requests.find(networkId);
        const bool passiveBefore = existing != target->Requests.end() && existing->second.Passive;
        const bool observed = request.ResourceType != "Document" && !frameId.empty() &&
                              MatchesAny(FObserved, request.Url) && !MatchesAny(FPatterns, request.Url);
        if (!observed) {
            if (passiveBefore) target->Requests.erase(existing);
            return;
        }
        if (existing != target->Requests.end() && !passiveBefore) return;  // intercepted already
    }
    request.Identifier = RequestIdentifier(networkId);
    {
        std::lock_guard lock(FLock);
        auto& state = target->Requests[networkId];
        state = TRequestState{};
        state.Request = request;
        state.FrameId = frameId;
        state.Session = sessionId;
        state.Passive = true;
        // The page's request lacks the headers the network layer adds; the one the client
        // checks may have come first, in the request's extra information.
        if (auto early = FSentOrigins.find(sessionId + "|" + networkId); early != FSentOrigins.end()) {
            if (HeaderValue(state.Request.Headers, "Origin").empty())
                state.Request.Headers.emplace_back("Origin", early->second);
            FSentOrigins.erase(early);
        }
        request = state.Request;
    }
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    FIo.Post([weak, target, request, frameId] {
        auto self = weak.lock();
        if (!self) return;
        auto component = target->Component;
        if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser) {
            try {
                if (component->Client->OnGetResourceHandler(target->Browser, self->MakeFrame(target, frameId),
                                                            request))
                    std::fprintf(stderr, "[cdp] an answer for an observed request is not served: %s\n",
                                 request.Url.c_str());
            } catch (const std::exception& error) {
                std::fprintf(stderr, "[cdp] resource handler failed: %s\n", error.what());
            }
        }
    });
}

// Connection thread, from Network.requestWillBeSentExtraInfo: the "Origin" header as the
// network layer sent it (the page's own request does not show it). Other headers, such
// as cookies, are left out on purpose.
void TCdpCore::ObserveSentHeaders(const TargetPtr& target, const std::string& sessionId, const json& params) {
    const std::string networkId = StringField(params, "requestId");
    std::string origin = HeaderValue(HeadersOf(params.value("headers", json::object())), "Origin");
    if (origin.empty()) return;
    std::lock_guard lock(FLock);
    auto it = target->Requests.find(networkId);
    if (it == target->Requests.end()) {
        if (target->Network.count(networkId)) return;  // its request was sent and not observed
        // Before its request: kept for ObserveSent, a bounded number of them.
        if (FSentOrigins.size() >= kMaxEarlyOrigins) FSentOrigins.clear();
        FSentOrigins[sessionId + "|" + networkId] = std::move(origin);
        return;
    }
    if (it->second.Passive && HeaderValue(it->second.Request.Headers, "Origin").empty())
        it->second.Request.Headers.emplace_back("Origin", std::move(origin));
}

// Connection thread, after Network.responseReceived recorded the response: the client
// chooses its filter on the I/O thread, before the load's end is handled there.
void TCdpCore::ObserveResponse(const TargetPtr& target, const std::string& networkId) {
    {
        std::lock_guard lock(FLock);
        auto it = target->Requests.find(networkId);
        if (it == target->Requests.end() || !it->second.Passive || !it->second.Response) return;
    }
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    FIo.Post([weak, target, networkId] {
        auto self = weak.lock();
        if (!self) return;
        TRequestState state;
        {
            std::lock_guard lock(self->FLock);
            auto it = target->Requests.find(networkId);
            if (it == target->Requests.end() || !it->second.Passive || !it->second.Response) return;
            state.Request = it->second.Request;
            state.FrameId = it->second.FrameId;
            state.Response = it->second.Response;
        }
        std::shared_ptr<IResponseFilter> filter;
        auto component = target->Component;
        if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser) {
            try {
                filter = component->Client->OnGetResourceResponseFilter(
                    target->Browser, self->MakeFrame(target, state.FrameId), state.Request, *state.Response);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "[cdp] response filter failed: %s\n", error.what());
            }
        }
        if (!filter) return;
        std::lock_guard lock(self->FLock);
        if (auto it = target->Requests.find(networkId); it != target->Requests.end() && it->second.Passive)
            it->second.Filter = std::move(filter);
    });
}

// I/O thread, for a tracked request whose load finished: a filter first reads the body
// the browser kept (the page has it already), then the client hears of the completion.
void TCdpCore::ObserveFinished(const TargetPtr& target, const std::string& networkId) {
    std::shared_ptr<IResponseFilter> filter;
    std::string session;
    {
        std::lock_guard lock(FLock);
        auto it = target->Requests.find(networkId);
        if (it == target->Requests.end()) return;
        filter = std::move(it->second.Filter);
        // The body is kept by the renderer's session that loaded it.
        session = it->second.Session.empty() ? target->SessionId : it->second.Session;
    }
    if (!filter) {
        CompleteRequest(target, networkId, true, false);
        return;
    }
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    SendOn(session, "Network.getResponseBody", {{"requestId", networkId}},
         [weak, target, filter, networkId](const json& result, const std::string& error) {
             auto self = weak.lock();
             if (!self) return;
             self->FIo.Post([self, target, filter, networkId, result, error] {
                 std::string body;
                 if (error.empty()) {
                     body = StringField(result, "body");
                     if (result.value("base64Encoded", false)) body = Base64Decode(body, kBodyBase64).value_or("");
                 }
                 // The filter sees the body in pieces, as it would while it streams in.
                 constexpr size_t kChunk = 65536;
                 try {
                     for (size_t at = 0; at < body.size(); at += kChunk) filter->OnData(body.substr(at, kChunk));
                     filter->OnEnd();
                 } catch (const std::exception& failure) {
                     std::fprintf(stderr, "[cdp] response filter failed: %s\n", failure.what());
                 }
                 if (error.empty()) {
                     std::lock_guard lock(self->FLock);
                     if (auto it = target->Requests.find(networkId); it != target->Requests.end())
                         it->second.BodyBytes = int64_t(body.size());
                 }
                 self->CompleteRequest(target, networkId, true, false);
             });
         });
}

}  // namespace lorivan::platform::cdp
