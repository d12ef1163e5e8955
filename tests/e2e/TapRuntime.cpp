/*
 * Puts a listening layer between a test and a browser runtime. Each window's client is wrapped so
 * that its events pass through, except the probe's result messages, which go into a store shared
 * with the test. An answer travels from __e2eRun in the page through OnProcessMessageReceived to
 * Put, and Take hands it out once. The store and the clients are held by reference, so they must
 * stay alive while events can arrive.
 */
#include "tests/e2e/TapRuntime.h"

#include <string>

namespace lorivan::e2e {

using namespace lorivan::platform;

// A second answer with the same id replaces one not yet taken. The lock allows Put and Take to run
// on different threads.
void TProbeAnswers::Put(int id, std::string text) {
    std::lock_guard lock(FLock);
    FAnswers[id] = std::move(text);
}

std::optional<std::string> TProbeAnswers::Take(int id) {
    std::lock_guard lock(FLock);
    auto it = FAnswers.find(id);
    if (it == FAnswers.end()) return std::nullopt;
    // The text is moved out before erase destroys its node; a later Take of the same id finds
    // nothing.
    std::string text = std::move(it->second);
    FAnswers.erase(it);
    return text;
}

namespace {
// Forwards every event to the window's client except the probe's own messages.
class TTapClient final : public IBrowserClient {
public:
    TTapClient(IBrowserClient& inner, TProbeAnswers& answers) : FInner(inner), FAnswers(answers) {}

    void OnAfterCreated(const BrowserPtr& b) override { FInner.OnAfterCreated(b); }
    void OnBeforeClose(const BrowserPtr& b) override { FInner.OnBeforeClose(b); }
    bool OnBeforeBrowse(const BrowserPtr& b, const FramePtr& f, const TBrowseRequest& r) override {
        return FInner.OnBeforeBrowse(b, f, r);
    }
    void OnLoadEnd(const BrowserPtr& b, const FramePtr& f, int s) override { FInner.OnLoadEnd(b, f, s); }
    void OnLoadError(const BrowserPtr& b, const FramePtr& f, int code, const std::string& text,
                     const std::string& url) override {
        FInner.OnLoadError(b, f, code, text, url);
    }
    void OnAddressChange(const BrowserPtr& b, const FramePtr& f, const std::string& u) override {
        FInner.OnAddressChange(b, f, u);
    }
    void OnTitleChange(const BrowserPtr& b, const std::string& t) override { FInner.OnTitleChange(b, t); }
    bool OnProcessMessageReceived(const BrowserPtr& b, const FramePtr& f, const TProcessMessage& m) override {
        if (m.Name == "E2E.Result") {
            const auto* id = m.Args.size() == 2 ? std::get_if<std::string>(&m.Args[0]) : nullptr;
            const auto* text = m.Args.size() == 2 ? std::get_if<std::string>(&m.Args[1]) : nullptr;
            // The script sends String(id), so "7" becomes key 7. A message without exactly two
            // strings stores nothing, but still returns true and does not reach the window's
            // client.
            if (id && text) FAnswers.Put(std::stoi(*id), *text);
            return true;
        }
        return FInner.OnProcessMessageReceived(b, f, m);
    }
    bool OnBeforePopup(const BrowserPtr& o, const FramePtr& f, const TPopupRequest& r, TPopupWindow& w) override {
        return FInner.OnBeforePopup(o, f, r, w);
    }
    void OnBeforePopupAborted(const BrowserPtr& o, int id) override { FInner.OnBeforePopupAborted(o, id); }
    bool OnBeforeDownload(const BrowserPtr& b, const TDownloadItem& i,
                          std::shared_ptr<IDownloadCallback> c) override {
        return FInner.OnBeforeDownload(b, i, std::move(c));
    }
    std::optional<TResourceResponse> OnGetResourceHandler(const BrowserPtr& b, const FramePtr& f,
                                                          const TResourceRequest& r) override {
        return FInner.OnGetResourceHandler(b, f, r);
    }
    std::shared_ptr<IResponseFilter> OnGetResourceResponseFilter(const BrowserPtr& b, const FramePtr& f,
                                                                 const TResourceRequest& r,
                                                                 const TResponseInfo& i) override {
        return FInner.OnGetResourceResponseFilter(b, f, r, i);
    }
    void OnResourceLoadComplete(const BrowserPtr& b, const FramePtr& f, const TResourceRequest& r,
                                const TResponseInfo& i, TUrlRequestStatus s, int64_t n) override {
        FInner.OnResourceLoadComplete(b, f, r, i, s, n);
    }

private:
    IBrowserClient& FInner;
    TProbeAnswers& FAnswers;
};
}  // namespace

TTapRuntime::TTapRuntime(std::unique_ptr<IBrowserRuntime> inner, TProbeAnswers& answers)
    : FInner(std::move(inner)), FAnswers(answers) {}

// Members die in reverse order of declaration, so FClients would go before FInner. Resetting
// FInner first keeps the wrappers alive for calls made while the real runtime closes.
TTapRuntime::~TTapRuntime() { FInner.reset(); }

std::unique_ptr<IBrowserComponent> TTapRuntime::CreateComponent(IBrowserClient& client) {
    // The real runtime gets a reference to the wrapper, not to `client`. Growing the vector moves
    // the pointers but not the wrappers, so earlier references stay valid.
    FClients.push_back(std::make_unique<TTapClient>(client, FAnswers));
    return FInner->CreateComponent(*FClients.back());
}

// Promise.resolve().then(fn) turns a synchronous throw in fn into a rejection, so both paths end
// in an answer. JSON would drop an undefined value, hence null: a fn without a result gives
// {"ok":true,"value":null}. A value JSON cannot hold, such as a cyclic object, is answered with
// the error "unserialisable".
std::string ProbeScript() {
    return R"JS(
(() => {
  const send = typeof __lvSend === "function" ? __lvSend : null;
  if (!send || window.top !== window || location.pathname !== "/ps/posta-offline/index.html") return;
  const answer = (id, reply) => {
    let text;
    try { text = JSON.stringify(reply); } catch (e) { text = JSON.stringify({ ok: false, error: "unserialisable" }); }
    send("E2E.Result", [String(id), text]);
  };
  Object.defineProperty(window, "__e2eRun", {
    value: (id, fn) => {
      Promise.resolve().then(fn).then(
        (value) => answer(id, { ok: true, value: value === undefined ? null : value }),
        (error) => answer(id, { ok: false, error: String(error && (error.code || error.message) || error) }));
    },
  });
})();
)JS";
}

}  // namespace lorivan::e2e
