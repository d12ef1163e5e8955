// URL requests made through a frame: the page's own fetch, so that they carry its cookies
// and login. The fetch and its AbortController live in a state object in the page; the
// host holds the object's remote id and pulls the body through it one piece at a time
// (Runtime.callFunctionOn on the response's reader), asking for the next piece only after
// the caller took the last one. No body is ever gathered whole, in the page or here.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/Base64.h"
#include "platform/cdp/CdpCore.h"
#include "platform/cdp/NetErrors.h"

namespace lorivan::platform::cdp {

namespace {

constexpr TBase64Rules kPieceBase64{.SkipLineBreaks = true, .PaddingOptional = true};
// The largest piece one call brings over (a network read is usually far smaller).
constexpr int kPieceBytes = 256 * 1024;

// Starts the fetch at once and returns its state; nothing is awaited, so the request can
// be aborted even before its headers arrive.
constexpr const char* kStartScript = R"JS(((url, options, body) => {
  const controller = new AbortController();
  options.signal = controller.signal;
  if (body !== null) options.body = Uint8Array.from(atob(body), c => c.charCodeAt(0));
  const state = {controller, reader: null, rest: null};
  state.response = fetch(url, options);
  state.response.catch(() => {});
  return state;
}))JS";

constexpr const char* kHeadFunction = R"JS(async function () {
  const response = await this.response;
  this.reader = response.body ? response.body.getReader() : null;
  return {status: response.status, type: response.type, headers: [...response.headers]};
})JS";

// One piece of at most `most` bytes, as base64; the rest of a larger network read waits
// in the state for the next call.
constexpr const char* kReadFunction = R"JS(async function (most) {
  let piece = this.rest;
  this.rest = null;
  if (piece === null) {
    if (this.reader === null) return {done: true};
    const next = await this.reader.read();
    if (next.done) return {done: true};
    piece = next.value;
  }
  if (piece.length > most) {
    this.rest = piece.subarray(most);
    piece = piece.subarray(0, most);
  }
  let binary = "";
  for (let i = 0; i < piece.length; i += 32768)
    binary += String.fromCharCode.apply(null, piece.subarray(i, i + 32768));
  return {done: false, data: btoa(binary)};
})JS";

constexpr const char* kAbortFunction = "function () { this.controller.abort(); }";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

const std::string* HeaderOf(const THeaders& headers, const std::string& name) {
    for (const auto& [key, value] : headers)
        if (Lower(key) == name) return &value;
    return nullptr;
}

// A Content-Length that says the body is larger than `most`.
bool DeclaresMoreThan(const THeaders& headers, int64_t most) {
    const std::string* length = HeaderOf(headers, "content-length");
    if (!length) return false;
    std::string digits;
    for (char c : *length)
        if (c != ' ' && c != '\t') digits += c;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    return digits.size() > 18 || std::stoll(digits) > most;
}

}  // namespace

class TCdpUrlRequest final : public IUrlRequest, public std::enable_shared_from_this<TCdpUrlRequest> {
public:
    TCdpUrlRequest(std::weak_ptr<TCdpCore> core, TargetPtr target, std::string session, int contextId,
                   TUrlRequest request, TUrlRequestClient client)
        : FCore(std::move(core)), FTarget(std::move(target)), FSession(std::move(session)),
          FContext(contextId), FRequest(std::move(request)), FClient(std::move(client)) {}

    void Begin();
    void Cancel() override { End({0, kUrlRequestAborted, {}, {}}); }
    // Ends the request once with `result`: aborts the page's fetch when it may still run,
    // lets the page drop its state, and tells the client.
    void End(TUrlRequestResult result);

private:
    void ReadHead();
    void ReadNext();
    void Deliver(std::string piece);
    // A call on the page's state object; `then` gets the returned value, or an error code.
    void CallOnState(const char* function, json arguments,
                     std::function<void(const json& value, int error)> then);
    void ReleaseState(bool abort);
    bool Ended() {
        std::lock_guard lock(FLock);
        return FEnded;
    }

    std::weak_ptr<TCdpCore> FCore;
    TargetPtr FTarget;
    std::string FSession;
    int FContext;
    TUrlRequest FRequest;
    TUrlRequestClient FClient;
    std::mutex FLock;
    std::string FState;  // remote id of the page's state object, once it exists
    bool FEnded = false;
    bool FComplete = false;  // the body was read to its end: nothing left to abort
    TUrlRequestResult FHead;
    int64_t FReceived = 0;
};

void TCdpUrlRequest::Begin() {
    auto core = FCore.lock();
    if (!core) return End({0, kUrlRequestAborted, {}, {}});
    json headers = json::array();
    for (const auto& [name, value] : FRequest.Headers) headers.push_back({name, value});
    json options = {{"method", FRequest.Method.empty() ? "GET" : FRequest.Method},
                    {"headers", headers},
                    {"redirect", FRequest.StopOnRedirect ? "manual" : "follow"},
                    {"cache", FRequest.DisableCache ? "no-store" : "default"},
                    {"credentials", "include"}};
    const std::string expression =
        std::string(kStartScript) + "(" + json(FRequest.Url).dump() + ", " + options.dump() + ", " +
        (FRequest.Body.empty() ? std::string("null") : json(Base64Encode(FRequest.Body)).dump()) + ")";
    json params = {{"expression", expression}, {"returnByValue", false}};
    if (FContext != 0) params["contextId"] = FContext;
    {
        std::lock_guard lock(core->FLock);
        FTarget->Redirects.erase(FRequest.Url);
    }
    auto self = shared_from_this();
    core->SendOn(FSession, "Runtime.evaluate", params, [self](const json& reply, const std::string& error) {
        const std::string object = error.empty() && !reply.contains("exceptionDetails") && reply.contains("result")
                                       ? StringField(reply["result"], "objectId")
                                       : std::string();
        if (object.empty()) return self->End({0, error.empty() ? kUrlRequestFailed : kUrlRequestAborted, {}, {}});
        bool cancelled;
        {
            std::lock_guard lock(self->FLock);
            self->FState = object;
            cancelled = self->FEnded;
        }
        // Cancelled while the fetch was being started: stop it now.
        if (cancelled) return self->ReleaseState(true);
        self->ReadHead();
    });
}

void TCdpUrlRequest::CallOnState(const char* function, json arguments,
                                 std::function<void(const json& value, int error)> then) {
    auto core = FCore.lock();
    std::string object;
    {
        std::lock_guard lock(FLock);
        object = FState;
    }
    if (!core || object.empty() || FTarget->State != TTargetState::tsLive) return then(json(), kUrlRequestAborted);
    json params = {{"objectId", object}, {"functionDeclaration", function}, {"arguments", std::move(arguments)},
                   {"awaitPromise", true}, {"returnByValue", true}};
    core->SendOn(FSession, "Runtime.callFunctionOn", params,
                 [then = std::move(then)](const json& reply, const std::string& error) {
                     // A protocol error: the page's document went (navigation, a closed
                     // browser) and took the request with it.
                     if (!error.empty() || !reply.contains("result")) return then(json(), kUrlRequestAborted);
                     if (reply.contains("exceptionDetails")) return then(json(), kUrlRequestFailed);
                     const json value = reply["result"].value("value", json());
                     if (!value.is_object()) return then(json(), kUrlRequestFailed);
                     then(value, 0);
                 });
}

void TCdpUrlRequest::ReadHead() {
    auto self = shared_from_this();
    CallOnState(kHeadFunction, json::array(), [self](const json& value, int error) {
        if (error != 0) return self->End({0, error, {}, {}});
        TUrlRequestResult head;
        if (StringField(value, "type") == "opaqueredirect") {
            // The redirect ended the request; its status comes from the network events.
            if (auto core = self->FCore.lock()) {
                std::lock_guard lock(core->FLock);
                auto it = self->FTarget->Redirects.find(self->FRequest.Url);
                if (it != self->FTarget->Redirects.end()) {
                    head.Status = it->second.first;
                    head.Headers = it->second.second;
                    self->FTarget->Redirects.erase(it);
                }
            }
            if (head.Status == 0) head.ErrorCode = kUrlRequestAborted;
            return self->End(head);
        }
        head.Status = value.value("status", 0);
        if (auto it = value.find("headers"); it != value.end() && it->is_array())
            for (const auto& pair : *it)
                if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                    head.Headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        {
            std::lock_guard lock(self->FLock);
            self->FHead = head;
        }
        if (self->FRequest.MaxBytes > 0 && DeclaresMoreThan(head.Headers, self->FRequest.MaxBytes)) {
            head.ErrorCode = kUrlRequestTooLarge;
            return self->End(head);
        }
        self->ReadNext();
    });
}

void TCdpUrlRequest::ReadNext() {
    if (Ended()) return;
    auto self = shared_from_this();
    CallOnState(kReadFunction, json::array({{{"value", kPieceBytes}}}), [self](const json& value, int error) {
        TUrlRequestResult head;
        {
            std::lock_guard lock(self->FLock);
            head = self->FHead;
        }
        if (error != 0) {
            head.ErrorCode = error;
            return self->End(head);
        }
        if (value.value("done", false)) {
            {
                std::lock_guard lock(self->FLock);
                self->FComplete = true;
            }
            return self->End(head);
        }
        auto piece = Base64Decode(StringField(value, "data"), kPieceBase64);
        if (!piece) {
            head.ErrorCode = kUrlRequestFailed;
            return self->End(head);
        }
        bool tooLarge;
        {
            std::lock_guard lock(self->FLock);
            self->FReceived += int64_t(piece->size());
            tooLarge = self->FRequest.MaxBytes > 0 && self->FReceived > self->FRequest.MaxBytes;
        }
        if (tooLarge) {
            head.ErrorCode = kUrlRequestTooLarge;
            return self->End(head);
        }
        if (piece->empty()) return self->ReadNext();
        auto core = self->FCore.lock();
        if (!core) return self->End({0, kUrlRequestAborted, {}, {}});
        core->PostUi([self, piece = std::move(*piece)]() mutable { self->Deliver(std::move(piece)); });
    });
}

void TCdpUrlRequest::Deliver(std::string piece) {
    if (Ended()) return;
    const bool kept = !FClient.OnData || FClient.OnData(piece);
    if (!kept) return Cancel();
    ReadNext();
}

void TCdpUrlRequest::ReleaseState(bool abort) {
    auto core = FCore.lock();
    std::string object;
    {
        std::lock_guard lock(FLock);
        object = FState;
    }
    if (!core || object.empty()) return;
    if (abort)
        core->SendOn(FSession, "Runtime.callFunctionOn",
                     {{"objectId", object}, {"functionDeclaration", kAbortFunction}, {"returnByValue", true}});
    core->SendOn(FSession, "Runtime.releaseObject", {{"objectId", object}});
}

void TCdpUrlRequest::End(TUrlRequestResult result) {
    bool abort;
    {
        std::lock_guard lock(FLock);
        if (FEnded) return;
        FEnded = true;
        abort = !FComplete;
    }
    ReleaseState(abort);
    auto core = FCore.lock();
    if (!core || !FClient.OnDone) return;
    // Exactly once, on the UI thread, after any piece already handed on.
    auto self = shared_from_this();
    core->PostUi([self, result = std::move(result)] { self->FClient.OnDone(result); });
}

UrlRequestPtr TCdpCore::StartUrlRequest(const TargetPtr& target, const std::string& frameId,
                                        const TUrlRequest& request, TUrlRequestClient client) {
    int contextId = 0;
    std::string session;
    bool live;
    {
        std::lock_guard lock(FLock);
        auto it = target->Frames.find(frameId);
        live = target->State == TTargetState::tsLive && it != target->Frames.end();
        if (live) {
            contextId = it->second.DefaultContext;
            session = SessionOfFrame(*target, frameId);
        }
    }
    auto call = std::make_shared<TCdpUrlRequest>(weak_from_this(), target, session, contextId, request,
                                                 std::move(client));
    if (!live)
        call->End({0, kUrlRequestAborted, {}, {}});
    else
        call->Begin();
    return call;
}

}  // namespace lorivan::platform::cdp
