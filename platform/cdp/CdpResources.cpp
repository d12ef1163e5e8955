// Requests through the Fetch and Network domains: navigation decisions, responses served
// from memory, response filters, load completion, and URL requests made through a frame.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/Base64.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/NetErrors.h"

namespace lorivan::platform::cdp {

namespace {

// Bodies from the protocol and from the page's own fetch: tolerant of line breaks and of
// a missing '=' at the end.
constexpr TBase64Rules kProtocolBase64{.SkipLineBreaks = true, .PaddingOptional = true};

// Values that are not strings are skipped, and input that is not an object gives an empty list. A
// JSON object has one value per key, so a header name appears at most once in the result.
THeaders HeadersFromObject(const json& object) {
    THeaders headers;
    if (!object.is_object()) return headers;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().is_string()) headers.emplace_back(it.key(), it.value().get<std::string>());
    return headers;
}

// Unlike the object form, the entry list can carry the same name several times: two Set-Cookie
// entries stay two headers, in their order. Elements that are not objects are skipped.
THeaders HeadersFromEntries(const json& entries) {
    THeaders headers;
    if (!entries.is_array()) return headers;
    for (const auto& entry : entries)
        if (entry.is_object()) headers.emplace_back(StringField(entry, "name"), StringField(entry, "value"));
    return headers;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Cuts the parameters off, trims both ends and lowers the case: " Text/HTML ; charset=utf-8"
// becomes "text/html". Without a ';', find gives npos and substr keeps the whole text; an empty
// header gives an empty type.
std::string MimeOf(const std::string& contentType) {
    std::string mime = contentType.substr(0, contentType.find(';'));
    while (!mime.empty() && std::isspace(static_cast<unsigned char>(mime.back()))) mime.pop_back();
    size_t start = 0;
    while (start < mime.size() && std::isspace(static_cast<unsigned char>(mime[start]))) ++start;
    return Lower(mime.substr(start));
}

// Header names are compared without regard to case, so "content-length" from a client counts as
// "Content-Length".
bool HasHeader(const THeaders& headers, const std::string& name) {
    std::string wanted = Lower(name);
    for (const auto& [key, value] : headers)
        if (Lower(key) == wanted) return true;
    return false;
}

}  // namespace

// Gives the same number for the same network id for as long as the entry is kept, so the request
// and response stages of one load report one identifier. Numbers only grow, which lets the
// trimming below judge age by value. It takes FLock itself.
uint64_t TCdpCore::RequestIdentifier(const std::string& networkId) {
    std::lock_guard lock(FLock);
    auto [it, added] = FRequestIds.emplace(networkId, 0);
    if (added) {
        it->second = ++FNextRequest;
        // With FNextRequest at 4097 when the limit is crossed, keepFrom is 2049 and the entries
        // 2049 to 4097 stay. The entry just added has the highest number, so it survives and `it`
        // can still be read after the loop.
        if (FRequestIds.size() > 4096) {
            // Identifiers of long-finished requests are not needed any more.
            uint64_t keepFrom = FNextRequest - 2048;
            for (auto i = FRequestIds.begin(); i != FRequestIds.end();)
                i = i->second < keepFrom ? FRequestIds.erase(i) : std::next(i);
        }
    }
    return it->second;
}

// One protocol event serves both stages; a response status or an error reason in it marks the
// response stage. A paused request waits until it is answered, so each path from here has to end
// in a Fetch command.
void TCdpCore::OnRequestPaused(const TargetPtr& target, const std::string& sessionId, const json& params) {
    const std::string fetchId = StringField(params, "requestId");
    std::string networkId = StringField(params, "networkId");
    // The network id is the key of target->Requests and links this pause to the Network events.
    // Without one, the fetch id stands in, so that the state still has a key that is not empty.
    if (networkId.empty()) networkId = fetchId;
    if (params.contains("request")) CountPause(StringField(params.at("request"), "url"));
    bool refused;
    {
        // The state is read under the lock, but the reply is sent after the lock is released.
        std::lock_guard lock(FLock);
        refused = target->State == TTargetState::tsRefused || target->State == TTargetState::tsClosed;
    }
    if (refused) {
        SendOn(sessionId, "Fetch.failRequest", {{"requestId", fetchId}, {"errorReason", "Aborted"}});
        return;
    }
    if (params.contains("responseStatusCode") || params.contains("responseErrorReason"))
        OnResponseStage(target, sessionId, params, networkId);
    else
        OnRequestStage(target, sessionId, params, networkId);
}

// Records the request before anyone is asked about it, so that later stages and Network events
// find it. Documents then go through the client's navigation decision; other resources go straight
// to ServeOrContinue.
void TCdpCore::OnRequestStage(const TargetPtr& target, const std::string& sessionId, const json& params,
                              std::string networkId) {
    const json& info = params.at("request");
    const std::string fetchId = StringField(params, "requestId");
    const std::string frameId = StringField(params, "frameId");
    TResourceRequest request;
    request.Identifier = RequestIdentifier(networkId);
    request.Url = StringField(info, "url") + StringField(info, "urlFragment");
    request.Method = StringField(info, "method");
    request.Headers = HeadersFromObject(info.value("headers", json::object()));
    request.ResourceType = StringField(params, "resourceType");
    bool redirect = params.contains("redirectedRequestId");
    {
        std::lock_guard lock(FLock);
        auto& state = target->Requests[networkId];
        // A redirect keeps its network id, so an address already recorded under this id means an
        // earlier hop was seen, even if the event itself names no redirected request.
        if (!state.Request.Url.empty()) redirect = true;
        state.Request = request;
        state.FrameId = frameId;
        state.Session = sessionId;
        // The response and the body size belong to the previous hop and must not be reported for
        // this one. -1 means the size is unknown, which makes CompleteRequest fall back to the
        // counted data; 0 would mean a body known to be empty.
        state.Response.reset();
        state.BodyBytes = -1;
    }
    if (request.ResourceType == "Document") {
        DecideAndServe(target, sessionId, params, networkId, request, frameId, redirect);
        return;
    }
    ServeOrContinue(target, sessionId, fetchId, networkId, request, frameId);
}

// Control goes from here to the UI thread for the client's answer, then back to the FIo queue to
// reply. The request stays paused meanwhile, and the frame's scripts are held back by
// HeldNavigations until the answer is carried out.
void TCdpCore::DecideAndServe(const TargetPtr& target, const std::string& sessionId, const json& params,
                              const std::string& networkId, const TResourceRequest& request,
                              const std::string& frameId, bool redirect) {
    TBrowseRequest browse;
    browse.Url = request.Url;
    browse.Method = request.Method;
    {
        std::lock_guard lock(FLock);
        // The gesture flag comes from Network.requestWillBeSent. If that event has not been
        // recorded yet, the request goes to the client with the default flags, apart from the
        // redirect seen at the pause.
        if (auto it = target->Network.find(networkId); it != target->Network.end()) {
            browse.UserGesture = it->second.UserGesture;
            browse.IsRedirect = it->second.Redirect;
        }
        if (redirect) browse.IsRedirect = true;
        // Counted before the task is posted, so the navigation already counts as held while its
        // decision waits in the queue. The second task below takes the count back.
        target->Frames[frameId].HeldNavigations++;
    }
    const std::string fetchId = StringField(params, "requestId");
    // The queued tasks do not keep the core alive: if it is gone by the time one runs, that task
    // returns without doing anything.
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    auto frame = MakeFrame(target, frameId);
    PostUi([weak, target, sessionId, frame, browse, fetchId, networkId, request, frameId] {
        auto self = weak.lock();
        if (!self) return;
        bool cancel = false;
        auto component = target->Component;
        // Without a pass through the component's gate, or without a browser object, the client is
        // not asked and cancel stays false, so the navigation goes on.
        if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser) {
            try {
                cancel = component->Client->OnBeforeBrowse(target->Browser, frame, browse);
            } catch (...) {
                // A client that throws has not allowed the navigation, so a failure counts as a
                // refusal. The resource handler does the opposite: its failure lets the request go
                // to the network.
                cancel = true;
            }
        }
        // The reply leaves from the FIo queue, so the UI thread does not also have to run the
        // resource handler in ServeOrContinue.
        self->FIo.Post([weak, target, sessionId, cancel, fetchId, networkId, request, frameId] {
            auto self = weak.lock();
            if (!self) return;
            if (cancel) {
                // The current page stays: an aborted navigation commits nothing.
                self->SendOn(sessionId, "Fetch.failRequest", {{"requestId", fetchId}, {"errorReason", "Aborted"}});
            } else {
                self->ServeOrContinue(target, sessionId, fetchId, networkId, request, frameId);
            }
            {
                // The frame can have been removed while the client was deciding, hence the new
                // lookup. The test for a positive count keeps a frame entry created anew in the
                // meantime from going below zero.
                std::lock_guard lock(self->FLock);
                auto it = target->Frames.find(frameId);
                if (it != target->Frames.end() && it->second.HeldNavigations > 0)
                    it->second.HeldNavigations--;
            }
            // Runs after the reply is sent and the count is lowered, and outside the lock; called
            // earlier, it would still find this navigation held.
            self->RunHeldScripts(target, frameId);
        });
    });
}

// Asks the client for a response from memory. No response, no pass through the gate or a
// std::exception from the handler all lead to the same result: the request continues to the
// network unchanged.
void TCdpCore::ServeOrContinue(const TargetPtr& target, const std::string& sessionId,
                               const std::string& fetchId, const std::string& networkId,
                               const TResourceRequest& request, const std::string& frameId) {
    std::optional<TResourceResponse> response;
    auto component = target->Component;
    if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser) {
        try {
            response = component->Client->OnGetResourceHandler(target->Browser,
                                                               MakeFrame(target, frameId), request);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[cdp] resource handler failed: %s\n", error.what());
        }
    }
    if (!response) {
        SendOn(sessionId, "Fetch.continueRequest", {{"requestId", fetchId}});
        return;
    }
    json headers = json::array();
    // `headers` goes to the browser, while `recorded` holds the same pairs for the client's
    // completion report. The Content-Length computed below is added to the first one only.
    THeaders recorded;
    if (!response->MimeType.empty()) {
        std::string type = response->MimeType;
        // MimeType "text/html" with Charset "utf-8" gives "text/html; charset=utf-8". The charset
        // is used only together with a MimeType.
        if (!response->Charset.empty()) type += "; charset=" + response->Charset;
        headers.push_back({{"name", "Content-Type"}, {"value", type}});
        recorded.emplace_back("Content-Type", type);
    }
    for (const auto& [name, value] : response->Headers) {
        // A Content-Type among the client's headers gives way to the one built from MimeType, so
        // the browser never gets two that could disagree. With an empty MimeType the client's own
        // header is kept.
        if (!response->MimeType.empty() && Lower(name) == "content-type") continue;
        headers.push_back({{"name", name}, {"value", value}});
        recorded.emplace_back(name, value);
    }
    // The length counts the raw body, not its base64 form: a body of 3 bytes announces 3, although
    // 4 characters are sent. A length given by the client is left as it is.
    if (!HasHeader(recorded, "Content-Length")) {
        headers.push_back({{"name", "Content-Length"}, {"value", std::to_string(response->Body.size())}});
    }
    {
        // Stored before the reply is sent, so that the Network events it sets off find this
        // response; Network.responseReceived fills in a response only where none is recorded.
        std::lock_guard lock(FLock);
        if (auto it = target->Requests.find(networkId); it != target->Requests.end()) {
            it->second.BodyBytes = int64_t(response->Body.size());
            TResponseInfo info;
            info.Status = response->Status;
            info.MimeType = response->MimeType.empty() ? MimeOf(HeaderValue(recorded, "Content-Type"))
                                                       : Lower(response->MimeType);
            info.Headers = recorded;
            it->second.Response = info;
        }
    }
    json params = {{"requestId", fetchId},
                   {"responseCode", response->Status},
                   {"responseHeaders", headers},
                   {"body", Base64Encode(response->Body)}};
    if (!response->StatusText.empty()) params["responsePhrase"] = response->StatusText;
    SendOn(sessionId, "Fetch.fulfillRequest", params);
}

// Lets a filter read the body while the response is paused, then lets the response go on. The
// filter only observes: what the browser gets is not changed by it.
void TCdpCore::OnResponseStage(const TargetPtr& target, const std::string& sessionId, const json& params,
                               std::string networkId) {
    const std::string fetchId = StringField(params, "requestId");
    // A request that failed has no response to filter; continuing it lets the failure take its
    // course, and Network.loadingFailed reports it.
    if (params.contains("responseErrorReason")) {
        SendOn(sessionId, "Fetch.continueRequest", {{"requestId", fetchId}});
        return;
    }
    TResponseInfo info;
    info.Status = params.value("responseStatusCode", 0);
    info.Headers = HeadersFromEntries(params.value("responseHeaders", json::array()));
    info.MimeType = MimeOf(HeaderValue(info.Headers, "Content-Type"));
    TResourceRequest request;
    std::string frameId = StringField(params, "frameId");
    {
        std::lock_guard lock(FLock);
        auto it = target->Requests.find(networkId);
        if (it == target->Requests.end()) {
            // Paused only at the response stage (the request stage belongs to a pattern
            // added later): describe it from this pause.
            auto& state = target->Requests[networkId];
            const json& r = params.at("request");
            // Zero marks an identifier still to be assigned. That happens below, after this lock
            // is released, because RequestIdentifier takes FLock itself.
            state.Request.Identifier = 0;
            state.Request.Url = StringField(r, "url");
            state.Request.Method = StringField(r, "method");
            state.Request.Headers = HeadersFromObject(r.value("headers", json::object()));
            state.Request.ResourceType = StringField(params, "resourceType");
            state.FrameId = frameId;
            state.Session = sessionId;
            it = target->Requests.find(networkId);
        }
        // Replaces whatever was recorded before, and the copy of the request lets the client be
        // called without holding the lock.
        it->second.Response = info;
        request = it->second.Request;
    }
    if (request.Identifier == 0) {
        request.Identifier = RequestIdentifier(networkId);
        std::lock_guard lock(FLock);
        // Looked up again by key, since the lock was released in between and an iterator from
        // before could have become invalid.
        target->Requests[networkId].Request.Identifier = request.Identifier;
    }
    std::shared_ptr<IResponseFilter> filter;
    auto component = target->Component;
    if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser) {
        try {
            filter = component->Client->OnGetResourceResponseFilter(
                target->Browser, MakeFrame(target, frameId), request, info);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[cdp] response filter failed: %s\n", error.what());
        }
    }
    // The body of a redirect cannot be fetched while paused. A 302 with Location is continued at
    // once, while a 304 without Location does not count as a redirect. The client has been asked
    // for a filter by now in either case, so a filter can be created and then get no data.
    bool redirect = info.Status >= 300 && info.Status < 400 && HasHeader(info.Headers, "Location");
    if (!filter || redirect) {
        SendOn(sessionId, "Fetch.continueRequest", {{"requestId", fetchId}});
        return;
    }
    std::weak_ptr<TCdpCore> weak = weak_from_this();
    // The body has to be requested before the response is continued, as it can be read this way
    // only during the pause. The response waits until the callback's task sends
    // Fetch.continueRequest.
    SendOn(sessionId, "Fetch.getResponseBody", {{"requestId", fetchId}},
         [weak, target, sessionId, filter, fetchId, networkId](const json& result, const std::string& error) {
             auto self = weak.lock();
             if (!self) return;
             // The filter runs on the FIo queue and not inside the reply callback. This task holds
             // the core by a shared pointer, so the core lives until the reply below is sent.
             self->FIo.Post([self, target, sessionId, filter, fetchId, networkId, result, error] {
                 std::string body;
                 // If the body could not be fetched, the filter gets OnEnd with no data before it,
                 // and BodyBytes is left alone. Base64 that does not decode counts as an empty
                 // body.
                 if (error.empty()) {
                     body = StringField(result, "body");
                     if (result.value("base64Encoded", false)) body = Base64Decode(body, kProtocolBase64).value_or("");
                 }
                 // The filter sees the body in pieces, as it would while it streams in.
                 constexpr size_t kChunk = 65536;
                 try {
                     // A body of 150000 bytes arrives as 65536, 65536 and 18928. An empty body
                     // skips the loop and gives only OnEnd.
                     for (size_t at = 0; at < body.size(); at += kChunk)
                         filter->OnData(body.substr(at, kChunk));
                     filter->OnEnd();
                 } catch (const std::exception& failure) {
                     std::fprintf(stderr, "[cdp] response filter failed: %s\n", failure.what());
                 }
                 {
                     // The completion report prefers this exact size over the sum of the
                     // dataReceived events. The entry may already be gone, so it is looked up and
                     // not created.
                     std::lock_guard lock(self->FLock);
                     if (auto it = target->Requests.find(networkId); it != target->Requests.end() &&
                                                                     error.empty())
                         it->second.BodyBytes = int64_t(body.size());
                 }
                 // Sent also after a failed fetch of the body or a std::exception from the filter;
                 // otherwise the page would wait for this response without end.
                 self->SendOn(sessionId, "Fetch.continueRequest", {{"requestId", fetchId}});
             });
         });
}

// Feeds two tables with the same key: target->Network describes requests in flight, while
// target->Requests holds those that were paused in Fetch. Apart from ids added by
// requestWillBeSent to the first table, unknown ids are ignored.
void TCdpCore::OnNetworkEvent(const TargetPtr& target, const std::string& sessionId, const std::string& method,
                              const json& params) {
    const std::string requestId = StringField(params, "requestId");
    if (method == "Network.requestWillBeSent") {
        // The method is tested again below so that this lock is released before ObserveSent runs.
        std::lock_guard lock(FLock);
        auto& info = target->Network[requestId];
        info.FrameId = StringField(params, "frameId");
        info.Url = StringField(params.at("request"), "url");
        info.Type = StringField(params, "type");
        info.UserGesture = params.value("hasUserGesture", false);
        // Each hop of a redirect sends this event again under the same id and carries the answer
        // of the previous hop. The entry then describes the new address, while Redirects goes on
        // counting.
        info.Redirect = params.contains("redirectResponse");
        if (info.Redirect) {
            info.Redirects++;
            const json& redirect = params.at("redirectResponse");
            if (info.Type == "Fetch" || info.Type == "XHR") {
                if (target->Redirects.size() > 64) target->Redirects.clear();
                // The key is the address that answered with the redirect, not the one it leads to.
                // Only requests made by script are kept, and the table is emptied as a whole once
                // it holds more than 64.
                target->Redirects[StringField(redirect, "url")] = {
                    redirect.value("status", 0), HeadersFromObject(redirect.value("headers", json::object()))};
            }
        }
        if (target->Network.size() > 2048) target->Network.erase(target->Network.begin());
    }
    if (method == "Network.requestWillBeSent") {
        ObserveSent(target, sessionId, params);
    } else if (method == "Network.requestWillBeSentExtraInfo") {
        ObserveSentHeaders(target, sessionId, params);
    } else if (method == "Network.responseReceived") {
        {
            const json& response = params.at("response");
            std::lock_guard lock(FLock);
            if (StringField(params, "type") == "Document") {
                std::string frameId = StringField(params, "frameId");
                if (auto it = target->Frames.find(frameId); it != target->Frames.end())
                    it->second.Status = response.value("status", 0);
            }
            // A response recorded at a Fetch stage stays; this event fills the gap for requests
            // that were paused only before sending.
            if (auto it = target->Requests.find(requestId); it != target->Requests.end() &&
                                                            !it->second.Response) {
                TResponseInfo info;
                info.Status = response.value("status", 0);
                info.MimeType = Lower(StringField(response, "mimeType"));
                info.Headers = HeadersFromObject(response.value("headers", json::object()));
                it->second.Response = info;
            }
        }
        ObserveResponse(target, requestId);
    } else if (method == "Network.dataReceived") {
        std::lock_guard lock(FLock);
        if (auto it = target->Requests.find(requestId); it != target->Requests.end())
            it->second.DataBytes += params.value("dataLength", int64_t(0));
    } else if (method == "Network.loadingFinished") {
        bool tracked;
        {
            // Only the Network entry is dropped here. The Requests entry stays, with its encoded
            // size, for ObserveFinished, which runs later from the queue.
            std::lock_guard lock(FLock);
            target->Network.erase(requestId);
            auto it = target->Requests.find(requestId);
            tracked = it != target->Requests.end();
            if (tracked) it->second.EncodedBytes = params.value("encodedDataLength", int64_t(0));
        }
        if (tracked) {
            std::weak_ptr<TCdpCore> weak = weak_from_this();
            FIo.Post([weak, target, requestId] {
                if (auto self = weak.lock()) self->ObserveFinished(target, requestId);
            });
        }
    } else if (method == "Network.loadingFailed") {
        TNetworkInfo info;
        bool document = false, tracked;
        std::string errorText = StringField(params, "errorText");
        {
            std::lock_guard lock(FLock);
            // The entry is copied before it is erased, because the error report below still needs
            // its frame and address.
            if (auto it = target->Network.find(requestId); it != target->Network.end()) {
                info = it->second;
                document = info.Type == "Document";
                target->Network.erase(it);
            }
            if (document)
                if (auto it = target->Frames.find(info.FrameId); it != target->Frames.end())
                    it->second.Failed = true;
            tracked = target->Requests.count(requestId) > 0;
        }
        if (document) {
            auto frame = MakeFrame(target, info.FrameId);
            int code = NetErrorCode(errorText);
            // An unknown error text gives 0, which would read as no error, so it is reported as
            // the general failure.
            if (code == 0) code = kErrFailed;
            std::string url = info.Url;
            // The state is tested when the task runs, so a browser that closes while the task is
            // queued gets no error report. A canceled document is reported too, with the code of
            // its error text.
            PostUi([target, frame, code, errorText, url] {
                auto component = target->Component;
                if (TClientPass pass(component ? &component->Gate : nullptr); pass && target->Browser &&
                    target->State == TTargetState::tsLive)
                    component->Client->OnLoadError(target->Browser, frame, code, errorText, url);
            });
        }
        if (tracked) {
            // Either sign is enough: the event's own flag, or the abort text that also results
            // from requests refused with "Aborted".
            bool canceled = params.value("canceled", false) || NetErrorCode(errorText) == kErrAborted;
            std::weak_ptr<TCdpCore> weak = weak_from_this();
            FIo.Post([weak, target, requestId, canceled] {
                if (auto self = weak.lock()) self->CompleteRequest(target, requestId, false, canceled);
            });
        }
    }
}

// Takes the state out of the table under the lock, so a second call for the same id finds nothing
// and the client hears of each load once. The entry is removed even if the client can no longer be
// told.
void TCdpCore::CompleteRequest(const TargetPtr& target, const std::string& networkId, bool ok,
                               bool canceled) {
    TRequestState state;
    {
        std::lock_guard lock(FLock);
        auto it = target->Requests.find(networkId);
        if (it == target->Requests.end()) return;
        state = std::move(it->second);
        target->Requests.erase(it);
    }
    auto component = target->Component;
    if (!component || !target->Browser) return;
    TClientPass pass(&component->Gate);
    if (!pass) return;
    TUrlRequestStatus status = ok ? TUrlRequestStatus::usSuccess
                                  : canceled ? TUrlRequestStatus::usCanceled
                                             : TUrlRequestStatus::usFailed;
    // A known body size wins, even when it is 0; only -1 leads on to the counted data. BodyBytes
    // -1 with DataBytes 5120 reports 5120.
    int64_t bytes = state.BodyBytes >= 0  ? state.BodyBytes
                    : state.DataBytes > 0 ? state.DataBytes
                                          : 0;
    try {
        // A load that failed before any answer has no response, so the client gets an empty
        // TResponseInfo with the status.
        component->Client->OnResourceLoadComplete(target->Browser, MakeFrame(target, state.FrameId),
                                                  state.Request,
                                                  state.Response.value_or(TResponseInfo{}), status,
                                                  bytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[cdp] load-complete handler failed: %s\n", error.what());
    }
}

}  // namespace lorivan::platform::cdp
